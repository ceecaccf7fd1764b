// The XML form of a record: a record element with one field element per field, in name order,
// each holding a value element or a nested record element; and its strict reader.
#include <ostream>
#include <string>

#include "TwException.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwValue.h"
#include "TwXml.h"

TW_LOG_CATEGORY(s_log, "framework.record");

namespace {

const char16_t* const kRevisionAttributes[4] = {u"master_volume", u"master_number", u"current_volume",
                                                u"current_number"};

void writeTabs(std::ostream& os, int n) {
    for (int i = 0; i < n; ++i)
        os << '\t';
}

[[noreturn]] void fail(const TwString& message) { TW_THROW(s_log, TwRecordException(message)); }

TwString number(int64_t n) { return fromUtf8(std::to_string(n)); }

// " field name is <name> data is "<text>" ".
TwString fieldAndData(const TwString& name, const TwXml& element) {
    return u"field name is " + name + u" data is \"" + element.getText() + u"\" ";
}

}  // namespace

void TwRecord::dumpXml(std::ostream& os, int depth) const {
    writeTabs(os, depth);
    // The type path is escaped like every other attribute: a received record may carry any text.
    os << "<record otype=\"" << xmlEscape(m_type.getTypePathText()) << "\">\n";
    if (hasStorage()) {
        for (TwRecordFieldIterator it = begin(); it.hasMore(); ++it) {
            const TwRecordField& field = it.current();
            if (field.isValid())
                field.dumpXml(os, depth + 1);
        }
    }
    writeTabs(os, depth);
    os << "</record>\n";
}

void TwRecordField::dumpXml(std::ostream& os, int depth) const {
    const int type = valueType();
    const TwRevision r = revision();
    writeTabs(os, depth);
    os << "<field name=\"" << xmlEscape(fromUtf8(escapeInvalidUtf8(name()))) << "\" type=\"" << std::to_string(type) << "\" flags=\""
       << std::to_string(flags()) << "\" master_volume=\"" << std::to_string(r.master.volume)
       << "\" master_number=\"" << std::to_string(r.master.number) << "\" current_volume=\""
       << std::to_string(r.current.volume) << "\" current_number=\"" << std::to_string(r.current.number) << "\">\n";
    if (type == TwValue::TYPE_RECORD) {
        TwRecord sub(TwRecord::noStorage);
        getRecord(sub);
        sub.dumpXml(os, depth + 1);
    } else {
        TwValue value;
        getValue(value);
        value.toXml(os, depth + 1);
    }
    writeTabs(os, depth);
    os << "</field>\n";
}

void TwRecord::fromXml(const TwXml& element) {
    if (hasStorage()) {
        clear();
        loadObjectType();
    } else {
        *this = TwRecord();
    }
    const TwString otype = element.getAttribute(u"otype", false);
    TwXml::List fields;
    element.getChildren(fields, u"field", false);
    for (const auto& child : fields) {
        const TwString name = child->getAttribute(u"name", true);
        TwRecordField field = getOrAddField(toUtf8(name), nullptr, true);
        field.fromXml(*child);
    }
    setObjectType(TwObjectType(otype), false);
}

void TwRecordField::fromXml(const TwXml& element) {
    const int32_t type = element.getIntAttribute(u"type", true, 0);
    const int32_t flags = element.getIntAttribute(u"flags", true, 0);
    int present = 0;
    for (const char16_t* attribute : kRevisionAttributes)
        present += element.hasAttribute(attribute) ? 1 : 0;
    if (present != 0 && present != 4)
        fail(u"field error - field must have all of or none of master_volume, master_number, current_volume, "
             u"current_number specified ");
    uint32_t numbers[4] = {0, 0, 0, 0};
    if (present == 4) {
        for (int i = 0; i < 4; ++i) {
            // Revision numbers are unsigned 32-bit: anything else is refused, not clamped.
            const int64_t n = element.getInt64Attribute(kRevisionAttributes[i], true, 0);
            if (n < 0 || n > int64_t(UINT32_MAX))
                fail(u"field error - revision number out of range: " + TwString(kRevisionAttributes[i]) + u"=\"" +
                     element.getAttribute(kRevisionAttributes[i], true) + u"\" ");
            numbers[i] = static_cast<uint32_t>(n);
        }
    }
    const TwString fieldName = fromUtf8(name());
    if (type == TwValue::TYPE_RECORD) {
        TwXml::List records;
        element.getChildren(records, u"record", false);
        if (records.size() != 1)
            fail(u"field error - record type field must contain exactly one record tag " +
                 fieldAndData(fieldName, element));
        makeRecord(32);
        setFlags(static_cast<uint8_t>(flags));
        TwRecord sub(TwRecord::noStorage);
        openRecord(sub);
        sub.fromXml(*records.front());
    } else {
        TwXml::List values;
        element.getChildren(values, u"value", false);
        if (values.size() != 1)
            fail(u"record error - value type field must contain exactly one value tag " +
                 fieldAndData(fieldName, element));
        TwValue value;
        value.fromXml(*values.front());
        if (value.getType() != type)
            fail(u"record error - value type is not consistent with field type. field type is " + number(type) +
                 u" value type is " + number(value.getType()) + u" data is \"" + element.getText() + u"\" ");
        setValue(value, static_cast<uint8_t>(flags));
    }
    if (present == 4)
        setRevision(TwRevision{{numbers[0], numbers[1]}, {numbers[2], numbers[3]}});
}
