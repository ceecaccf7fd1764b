// Typed reads and writes of record fields, the merge of a record into a field, record equality
// and the change questions on revisions.
#include <cstring>
#include <string_view>

#include "TwByteSpan.h"
#include "TwContigBuf.h"
#include "TwObjectManager.h"
#include "TwPath.h"
#include "TwRecord.h"
#include "TwValue.h"

namespace {

constexpr uint32_t kTocCapacity = 32;

template <class T, class Getter>
bool readScalar(const TwRecordField& field, T& out, Getter getter) {
    TwValue v;
    if (field.getValue(v) && (v.*getter)(out))
        return true;
    out = T();
    return false;
}

// A sub-record with one field per member, named by the member's UTF-8 text, each false.
template <class Set, class NameOf>
void writeNameSet(TwRecordField& field, const Set& names, uint8_t flags, NameOf nameOf) {
    TwRecord members;
    for (const auto& member : names)
        members.set(nameOf(member).c_str(), false, TwRecordField::KEEP_FLAGS);
    field.setRecord(members, flags);
}

// The names of the sub-record's fields whose value is not null, decoded from UTF-8.
template <class Add>
bool readNameSet(const TwRecordField& field, Add add) {
    TwRecord members(TwRecord::noStorage);
    if (!field.getRecord(members))
        return false;
    for (TwRecordFieldIterator it = members.begin(); it.hasMore(); ++it) {
        const TwRecordField& member = it.current();
        if (member.isValid() && member.valueType() != TwValue::TYPE_NULL)
            add(fromUtf8(member.name()));
    }
    return true;
}

std::string_view nameView(const TwRecordField& field) {
    const TwContigBuf& b = **field.getStorage();
    uint32_t length = 0;
    const char* text = b.blockText(b.readSlot(field.getOffset(), 0), &length);
    return std::string_view(text, length);
}

// Copies s's value (or sub-record, merged recursively) and flags into d.
void copyField(TwRecordField& d, const TwRecordField& s) {
    if (s.valueType() == TwValue::TYPE_RECORD) {
        TwRecord sub(TwRecord::noStorage);
        s.getRecord(sub);
        d.setRecord(sub, s.flags());
    } else {
        TwValue value;
        s.getValue(value);
        d.setValue(value, s.flags());
    }
}

bool fieldsEqual(const TwRecordField& a, const TwRecordField& b) {
    if (a.valueType() == TwValue::TYPE_RECORD) {
        TwRecord ra(TwRecord::noStorage), rb(TwRecord::noStorage);
        return a.getRecord(ra) && b.getRecord(rb) && ra.isEqual(rb);
    }
    TwValue va, vb;
    return a.getValue(va) && b.getValue(vb) && va.equals(vb);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clearing

void twClearValue(TwPath& out) { out = TwPath(u'/'); }
void twClearValue(TwByteSpan& out) { out = TwByteSpan(); }
void twClearValue(TwValue& out) { out.reset(); }
void twClearValue(TwRecord& out) { out.clear(); }

// ---------------------------------------------------------------------------------------------
// Typed reads

bool TwRecordField::get(int8_t& out) const { return readScalar(*this, out, &TwValue::getInt8); }
bool TwRecordField::get(uint8_t& out) const { return readScalar(*this, out, &TwValue::getUInt8); }
bool TwRecordField::get(int16_t& out) const { return readScalar(*this, out, &TwValue::getInt16); }
bool TwRecordField::get(uint16_t& out) const { return readScalar(*this, out, &TwValue::getUInt16); }
bool TwRecordField::get(int32_t& out) const { return readScalar(*this, out, &TwValue::getInt32); }
bool TwRecordField::get(uint32_t& out) const { return readScalar(*this, out, &TwValue::getUInt32); }
bool TwRecordField::get(int64_t& out) const { return readScalar(*this, out, &TwValue::getInt64); }
bool TwRecordField::get(uint64_t& out) const { return readScalar(*this, out, &TwValue::getUInt64); }
bool TwRecordField::get(bool& out) const { return readScalar(*this, out, &TwValue::getBool); }

bool TwRecordField::get(std::string& out) const {
    TwValue v;
    if (getValue(v) && v.getString(out))
        return true;
    out.clear();
    return false;
}

bool TwRecordField::get(TwString& out) const {
    TwValue v;
    if (getValue(v) && v.getString(out))
        return true;
    out.clear();
    return false;
}

bool TwRecordField::get(TwPath& out) const {
    TwValue v;
    if (getValue(v) && v.getPath(out))
        return true;
    out = TwPath(u'/');
    return false;
}

bool TwRecordField::get(TwByteSpan& out) const {
    TwValue v;
    if (getValue(v) && v.getBinary(out))
        return true;
    out = TwByteSpan();
    return false;
}

bool TwRecordField::get(TwContigBuf& out) const {
    TwValue v;
    TwByteSpan bytes;
    if (!getValue(v) || v.getType() != TwValue::TYPE_BINARY || !v.getBinary(bytes)) {
        out.assign(nullptr, 0);
        return false;
    }
    out.assign(bytes.data, bytes.length);
    return true;
}

bool TwRecordField::get(std::set<TwString>& out) const {
    out.clear();
    return readNameSet(*this, [&](TwString name) { out.insert(std::move(name)); });
}

bool TwRecordField::get(std::set<TwPath>& out) const {
    out.clear();
    return readNameSet(*this, [&](const TwString& name) { out.insert(TwPath(name, u'/')); });
}

bool TwRecordField::getObject(std::unique_ptr<TwObject>& out) const {
    out.reset();
    const int type = valueType();
    if (type == TwValue::TYPE_NULL)
        return true;
    if (type != TwValue::TYPE_RECORD && type != TwValue::TYPE_BINARY)
        return false;
    TwRecord sub(TwRecord::noStorage);
    if (!getRecord(sub))
        return false;
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, sub);
    out = std::move(object);
    return out != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Typed writes

void TwRecordField::set(int8_t v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(uint8_t v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(int16_t v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(uint16_t v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(int32_t v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(uint32_t v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(int64_t v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(uint64_t v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(bool v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(const char* v, uint8_t flags) { setValue(TwValue(v ? v : ""), flags); }
void TwRecordField::set(const char16_t* v, uint8_t flags) { setValue(TwValue(v ? v : u""), flags); }
void TwRecordField::set(const std::string& v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(const TwString& v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(const TwPath& v, uint8_t flags) { setValue(TwValue(v), flags); }
void TwRecordField::set(const TwContigBuf& v, uint8_t flags) { setValue(TwValue(v.data(), v.length()), flags); }
void TwRecordField::setNull(uint8_t flags) { setValue(TwValue(), flags); }

void TwRecordField::set(const std::set<TwString>& v, uint8_t flags) {
    writeNameSet(*this, v, flags, [](const TwString& text) { return toUtf8(text); });
}

void TwRecordField::set(const std::set<TwPath>& v, uint8_t flags) {
    writeNameSet(*this, v, flags, [](const TwPath& path) { return toUtf8(path.getText()); });
}

// ---------------------------------------------------------------------------------------------
// Merging a record into a field

int twCompareFieldNames(const TwRecordField& a, const TwRecordField& b) { return nameView(a).compare(nameView(b)); }

void TwRecordField::setRecord(const TwRecord& record, uint8_t flags) {
    checkValid();
    // A live view of this record would change under the writes below: merge from a copy, which
    // keeps the bytes as they were when the first write separates the buffers.
    TwRecord source = record.hasStorage() ? TwRecord(record) : TwRecord();
    if (flags & BLOB) {
        setRecordAsBinary(source, static_cast<uint8_t>(flags & ~BLOB));
        return;
    }
    makeRecord(std::max<uint32_t>(source.fieldCount(), 1));
    TwRecord dest(TwRecord::noStorage);
    openRecord(dest);
    if (dest.getObjectType() != source.getObjectType()) {
        dest.setObjectType(source.getObjectType(), true);
        markChanged();
    }
    TwRecordFieldIterator d = dest.begin();
    TwRecordFieldIterator s = source.begin();
    twMergeJoin(d, s, [&](TwRecordField* df, TwRecordField* sf, TwRecordFieldIterator& di, TwRecordFieldIterator&) {
        if (df && sf) {
            copyField(*df, *sf);
        } else if (df) {
            df->setValue(TwValue(), KEEP_FLAGS);
        } else {
            TwRecordField added = dest.addField(sf->name().c_str(), di.getIndex());
            copyField(added, *sf);
            di.skipInserted();
        }
    });
    setFlags(flags);
}

// ---------------------------------------------------------------------------------------------
// Equality and change questions

bool TwRecord::isEqual(const TwRecord& other) const {
    // A record without storage has no fields.
    if (!hasStorage() || !other.hasStorage())
        return fieldCount() == 0 && other.fieldCount() == 0;
    bool equal = true;
    TwRecordFieldIterator ia = begin();
    TwRecordFieldIterator ib = other.begin();
    twMergeJoin(ia, ib, [&](TwRecordField* fa, TwRecordField* fb, TwRecordFieldIterator&, TwRecordFieldIterator&) {
        if (equal)
            equal = fa && fb && fieldsEqual(*fa, *fb);
    });
    return equal;
}

bool TwRecordField::isUnchanged() const {
    if (flags() & (LOCAL | MANUALLY_RESOLVED | DROPPED))
        return true;
    const TwRevision r = revision();
    if (r.master != r.current)
        return false;
    if (valueType() != TwValue::TYPE_RECORD)
        return true;
    TwRecord sub(TwRecord::noStorage);
    return !getRecord(sub) || sub.isUnchanged();
}

bool TwRecord::isUnchanged() const {
    if (!hasStorage())
        return true;
    for (TwRecordFieldIterator it = begin(); it.hasMore(); ++it) {
        const TwRecordField& field = it.current();
        if (field.isValid() && !field.isUnchanged())
            return false;
    }
    return true;
}

bool TwRecord::hasLocalChanges(uint8_t excluded) const {
    if (!hasStorage())
        return false;
    for (TwRecordFieldIterator it = begin(); it.hasMore(); ++it) {
        const TwRecordField field = it.current();
        if (!field.isValid() || (field.flags() & excluded))
            continue;
        if (field.isLocallyChanged())
            return true;
        if (field.valueType() == TwValue::TYPE_RECORD) {
            TwRecord sub(TwRecord::noStorage);
            if (field.getRecord(sub) && sub.hasLocalChanges(excluded))
                return true;
        }
    }
    return false;
}
