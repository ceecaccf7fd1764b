#include "TwTestOp.h"

#include <algorithm>
#include <cstring>

#include "TwByteSpan.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.testop");

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

// Known by name so that stored queries name their operators' base; never created itself.
const TwObjectFactoryAbstractT<TwTestOp> s_factory(typeid(TwTestOp), u"TwTestOp", u"TwObject");
const TwObjectFactoryT<TwEqualOp> s_equal(typeid(TwEqualOp), u"TwEqualOp", u"TwTestOp");
const TwObjectFactoryT<TwNotEqualOp> s_notEqual(typeid(TwNotEqualOp), u"TwNotEqualOp", u"TwTestOp");
const TwObjectFactoryT<TwGreaterThanOp> s_greater(typeid(TwGreaterThanOp), u"TwGreaterThanOp", u"TwTestOp");
const TwObjectFactoryT<TwGreaterThanEqualOp> s_greaterEqual(typeid(TwGreaterThanEqualOp), u"TwGreaterThanEqualOp",
                                                            u"TwTestOp");
const TwObjectFactoryT<TwLessThanOp> s_less(typeid(TwLessThanOp), u"TwLessThanOp", u"TwTestOp");
const TwObjectFactoryT<TwLessThanEqualOp> s_lessEqual(typeid(TwLessThanEqualOp), u"TwLessThanEqualOp", u"TwTestOp");
const TwObjectFactoryT<TwCaselessCompareOp> s_caseless(typeid(TwCaselessCompareOp), u"TwCaselessCompareOp",
                                                       u"TwTestOp");
const TwObjectFactoryT<TwAndOp> s_and(typeid(TwAndOp), u"TwAndOp", u"TwTestOp");
const TwObjectFactoryT<TwOrOp> s_or(typeid(TwOrOp), u"TwOrOp", u"TwTestOp");
const TwObjectFactoryT<TwFieldsNotEqualOp> s_fieldsNotEqual(typeid(TwFieldsNotEqualOp), u"TwFieldsNotEqualOp",
                                                            u"TwTestOp");
const TwObjectFactoryT<TwFieldAndParentFieldNotEqualOp> s_parentNotEqual(typeid(TwFieldAndParentFieldNotEqualOp),
                                                                         u"TwFieldAndParentFieldNotEqualOp",
                                                                         u"TwTestOp");
const TwObjectFactoryT<TwMapOp> s_map(typeid(TwMapOp), u"TwMapOp", u"TwTestOp");
const TwObjectFactoryT<TwMemberOp> s_member(typeid(TwMemberOp), u"TwMemberOp", u"TwMapOp");
const TwObjectFactoryT<TwSubObjectOp> s_subObject(typeid(TwSubObjectOp), u"TwSubObjectOp", u"TwTestOp");

std::unique_ptr<TwTestOp> cloneOf(const std::unique_ptr<TwTestOp>& op) { return op ? op->clone() : nullptr; }

// The sub-record in a field: 0 read, 1 the field holds something else, 2 missing; the output is
// an empty record unless 0.
uint8_t subRecord(const TwRecord& record, const char* name, TwRecord& out) {
    out = TwRecord();
    const TwRecordField field = record.findField(name);
    if (!field.isValid())
        return 2;
    if (field.valueType() != TwValue::TYPE_RECORD || !field.getRecord(out)) {
        out = TwRecord();
        return 1;
    }
    return 0;
}

// Hands the enclosing record's field down to a nested operator that needs it; false when the
// record lacks the field (the whole map or sub-object test then fails).
bool handParentFieldDown(const TwRecord& record, TwTestOp* nested) {
    auto* needs = dynamic_cast<TwNestedTestRequiresParentField*>(nested);
    if (!needs)
        return true;
    TwValue value;
    if (record.get(needs->getParentFieldName().c_str(), value) != 0)
        return false;
    needs->setParentFieldValue(value);
    return true;
}

// The unit mapped to lower case on its own: ASCII, Latin-1, Greek and Cyrillic capitals.
char16_t lowerUnit(char16_t c) {
    if (c >= u'A' && c <= u'Z')
        return static_cast<char16_t>(c + 32);
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F))
        return static_cast<char16_t>(c + 32);
    if (c >= 0x400 && c <= 0x40F)
        return static_cast<char16_t>(c + 80);
    return c;
}

TwString textOf(const TwValue& value) {
    TwString text;
    if (value.getType() == TwValue::TYPE_STRING)
        value.getString(text);
    return text;
}

TwString pathTextOf(const TwValue& value) {
    TwPath path;
    value.getPath(path);
    return path.getText();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value rules

bool TwTestOpValues::equal(const TwValue& a, const TwValue& b, bool& sameKind) {
    sameKind = a.getType() == b.getType();
    if (!sameKind)
        return false;
    if (a.isNull())
        return true;
    TwByteSpan x, y;
    a.getBinary(x);
    b.getBinary(y);
    return x.length == y.length && (x.length == 0 || std::memcmp(x.data, y.data, x.length) == 0);
}

bool TwTestOpValues::lessThan(const TwValue& left, const TwValue& right, bool& valid) {
    const int kind = left.getType();
    switch (kind) {
    case TwValue::TYPE_INT: {
        int64_t a = 0, b = 0;
        if (!right.getInt64(b) || !left.getInt64(a))
            break;
        return a < b;
    }
    case TwValue::TYPE_UINT: {
        uint64_t a = 0, b = 0;
        if (!right.getUInt64(b) || !left.getUInt64(a))
            break;
        return a < b;
    }
    case TwValue::TYPE_BOOL: {
        bool a = false, b = false;
        if (!right.getBool(b) || !left.getBool(a))
            break;
        return !a && b;
    }
    case TwValue::TYPE_STRING:
        if (right.getType() != TwValue::TYPE_STRING)
            break;
        return textOf(left) < textOf(right);
    case TwValue::TYPE_PATH:
        if (right.getType() != TwValue::TYPE_PATH)
            break;
        return pathTextOf(left) < pathTextOf(right);
    case TwValue::TYPE_BINARY: {
        TwByteSpan a, b;
        left.getBinary(a);
        right.getBinary(b);
        return std::lexicographical_compare(a.data, a.data + a.length, b.data, b.data + b.length);
    }
    default:
        break;
    }
    valid = false;
    return false;
}

bool TwTestOpValues::caselessEqual(const TwString& a, const TwString& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerUnit(a[i]) != lowerUnit(b[i]))
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Comparisons

void TwCompOp::exchange(TwRecordExchange& ex) {
    TwTestOp::exchange(ex);
    ex.exchange("value", m_value, kKeep);
    ex.exchange("fname", m_fieldName, kKeep);
    ex.exchange("default", m_default, kKeep);
}

bool TwCompOp::test(const TwRecord& record) {
    TwValue field;
    if (record.get(m_fieldName.c_str(), field) != 0)
        return m_default;
    bool valid = true;
    const bool result = compare(field, valid);
    return valid ? result : m_default;
}

bool TwEqualOp::compare(const TwValue& field, bool& valid) const {
    if (m_value.isNull())
        return field.isNull();
    bool sameKind = false;
    const bool equal = TwTestOpValues::equal(field, m_value, sameKind);
    valid = sameKind;
    return equal;
}

bool TwNotEqualOp::compare(const TwValue& field, bool& valid) const {
    if (m_value.isNull())
        return !field.isNull();
    bool sameKind = false;
    const bool equal = TwTestOpValues::equal(field, m_value, sameKind);
    valid = sameKind;
    return !equal;
}

bool TwLessThanOp::compare(const TwValue& field, bool& valid) const {
    return TwTestOpValues::lessThan(field, m_value, valid);
}

bool TwGreaterThanEqualOp::compare(const TwValue& field, bool& valid) const {
    return !TwTestOpValues::lessThan(field, m_value, valid);
}

bool TwGreaterThanOp::compare(const TwValue& field, bool& valid) const {
    return TwTestOpValues::lessThan(m_value, field, valid);
}

bool TwLessThanEqualOp::compare(const TwValue& field, bool& valid) const {
    return !TwTestOpValues::lessThan(m_value, field, valid);
}

bool TwCaselessCompareOp::compare(const TwValue& field, bool& valid) const {
    if (field.getType() != TwValue::TYPE_STRING) {
        valid = false;
        return false;
    }
    return TwTestOpValues::caselessEqual(textOf(field), textOf(m_value));
}

// ---------------------------------------------------------------------------------------------
// AND and OR

TwBoolOp::TwBoolOp(const TwBoolOp& other) : TwTestOp(), m_left(cloneOf(other.m_left)), m_right(cloneOf(other.m_right)) {}

void TwBoolOp::exchange(TwRecordExchange& ex) {
    TwTestOp::exchange(ex);
    ex.exchange("op_left", m_left, kKeep);
    ex.exchange("op_right", m_right, kKeep);
}

bool TwAndOp::test(const TwRecord& record) {
    const bool left = m_left ? m_left->test(record) : true;
    const bool right = m_right ? m_right->test(record) : true;
    return left && right;
}

bool TwOrOp::test(const TwRecord& record) {
    if (!m_left && !m_right)
        return true;
    if (!m_left)
        return m_right->test(record);
    if (!m_right)
        return m_left->test(record);
    const bool left = m_left->test(record);
    const bool right = m_right->test(record);
    return left || right;
}

// ---------------------------------------------------------------------------------------------
// Field pairs

void TwFieldsNotEqualOp::exchange(TwRecordExchange& ex) {
    TwTestOp::exchange(ex);
    ex.exchange("field_left", m_left, kKeep);
    ex.exchange("field_right", m_right, kKeep);
    ex.exchange("default", m_default, kKeep);
}

bool TwFieldsNotEqualOp::test(const TwRecord& record) {
    TwValue left, right;
    if (record.get(m_left.c_str(), left) != 0)
        return m_default;
    if (record.get(m_right.c_str(), right) != 0)
        return m_default;
    bool sameKind = false;
    const bool equal = TwTestOpValues::equal(left, right, sameKind);
    return sameKind ? !equal : m_default;
}

TwFieldAndParentFieldNotEqualOp::TwFieldAndParentFieldNotEqualOp(const char* parentField, const char* testedField,
                                                                 bool defaultResult)
    : m_right(testedField ? testedField : ""), m_default(defaultResult) {
    m_parentFieldName = parentField ? parentField : "";
}

void TwFieldAndParentFieldNotEqualOp::exchange(TwRecordExchange& ex) {
    TwTestOp::exchange(ex);
    ex.exchange("field_left", m_parentFieldName, kKeep);
    ex.exchange("field_right", m_right, kKeep);
    ex.exchange("default", m_default, kKeep);
}

bool TwFieldAndParentFieldNotEqualOp::test(const TwRecord& record) {
    TwValue field;
    if (record.get(m_right.c_str(), field) != 0)
        return m_default;
    bool sameKind = false;
    const bool equal = TwTestOpValues::equal(m_parentValue, field, sameKind);
    return sameKind ? !equal : m_default;
}

std::unique_ptr<TwTestOp> TwFieldAndParentFieldNotEqualOp::clone() const {
    // The handed-down value is not part of the operator.
    return std::make_unique<TwFieldAndParentFieldNotEqualOp>(m_parentFieldName.c_str(), m_right.c_str(), m_default);
}

// ---------------------------------------------------------------------------------------------
// Map tests

TwMapOp::TwMapOp(const char* mapField, int32_t mode, std::unique_ptr<TwTestOp> entryOp)
    : m_mapField(mapField ? mapField : ""), m_mode(mode), m_entryOp(std::move(entryOp)) {}

TwMapOp::TwMapOp(const char* mapField, const TwString& key, std::unique_ptr<TwTestOp> entryOp)
    : m_mapField(mapField ? mapField : ""), m_mode(KEY), m_keyName(toUtf8(key)), m_entryOp(std::move(entryOp)) {}

TwMapOp::TwMapOp(const char* mapField, const TwString& keyText, int32_t mode, std::unique_ptr<TwTestOp> entryOp)
    : m_mapField(mapField ? mapField : ""),
      m_mode(mode),
      m_keyName(toUtf8(keyText)),
      m_entryOp(std::move(entryOp)),
      m_keyFieldName(toUtf8(keyText)) {}

TwMapOp::TwMapOp(const TwMapOp& other)
    : TwTestOp(),
      m_mapField(other.m_mapField),
      m_mode(other.m_mode),
      m_keyName(other.m_keyName),
      m_entryOp(cloneOf(other.m_entryOp)),
      m_keyFieldName(other.m_keyFieldName) {}

void TwMapOp::exchange(TwRecordExchange& ex) {
    TwTestOp::exchange(ex);
    ex.exchange("map_field_name", m_mapField, kKeep);
    ex.exchange("mode", m_mode, kKeep);
    ex.exchange("map_key_name", m_keyName, kKeep);
    ex.exchange("map_entry_op", m_entryOp, kKeep);
    ex.exchange("map_key_field_name", m_keyFieldName, kKeep);
}

bool TwMapOp::test(const TwRecord& record) {
    if (!handParentFieldDown(record, m_entryOp.get()))
        return false;
    TwRecord map;
    subRecord(record, m_mapField.c_str(), map);  // a missing map or another value: no entries

    auto testEntry = [this, &map](const std::string& key) {
        TwRecord entry;
        if (subRecord(map, key.c_str(), entry) != 0)
            return false;
        return !m_entryOp || m_entryOp->test(entry);
    };

    switch (m_mode) {
    case KEY:
        return testEntry(m_keyName);
    case ANY:
        if (map.fieldCount() == 0)
            return false;
        for (auto it = map.begin(); it.hasMore(); ++it) {
            const TwRecordField& field = it.current();
            if (field.valueType() != TwValue::TYPE_RECORD)
                continue;
            TwRecord entry;
            if (!field.getRecord(entry))
                continue;
            if (!m_entryOp || m_entryOp->test(entry))
                return true;
        }
        return false;
    case KEY_FIELD: {
        std::string key;
        if (record.get(m_keyFieldName.c_str(), key) != 0)
            return false;
        return testEntry(key);
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Membership test

TwMemberOp::TwMemberOp(const TwPath& vectorOwner, const TwString& vectorName, bool admitRemoved) {
    std::unique_ptr<TwTestOp> names;
    if (!vectorName.empty())
        names = std::make_unique<TwEqualOp>("vn", TwValue(vectorName), false);
    build(vectorOwner, std::move(names), admitRemoved);
}

TwMemberOp::TwMemberOp(const TwPath& vectorOwner, const std::vector<TwString>& vectorNames, bool admitRemoved) {
    std::unique_ptr<TwTestOp> names;
    for (const TwString& name : vectorNames) {
        auto equal = std::make_unique<TwEqualOp>("vn", TwValue(name), false);
        if (!names)
            names = std::move(equal);
        else
            names = std::make_unique<TwOrOp>(std::move(names), std::move(equal));
    }
    build(vectorOwner, std::move(names), admitRemoved);
}

void TwMemberOp::build(const TwPath& vectorOwner, std::unique_ptr<TwTestOp> names, bool admitRemoved) {
    m_mapField = "vm";
    m_mode = ANY;
    std::unique_ptr<TwTestOp> entry;
    if (!vectorOwner.isEmpty()) {
        auto owner = std::make_unique<TwEqualOp>("vp", TwValue(vectorOwner), false);
        entry = names ? std::unique_ptr<TwTestOp>(std::make_unique<TwAndOp>(std::move(owner), std::move(names)))
                      : std::move(owner);
    } else if (names) {
        entry = std::move(names);
    } else {
        TW_LOG_ERROR(s_log, "Invalid TwMemberOp: no vector path and name specified.");
    }
    if (!admitRemoved)
        entry = std::make_unique<TwAndOp>(std::move(entry), std::make_unique<TwEqualOp>("rm", TwValue(false), true));
    m_entryOp = std::move(entry);
}

// ---------------------------------------------------------------------------------------------
// Sub-object test

TwSubObjectOp::TwSubObjectOp(const TwSubObjectOp& other)
    : TwTestOp(), m_fieldName(other.m_fieldName), m_innerOp(cloneOf(other.m_innerOp)) {}

void TwSubObjectOp::exchange(TwRecordExchange& ex) {
    TwTestOp::exchange(ex);
    ex.exchange("field_name", m_fieldName, kKeep);
    ex.exchange("inner_op", m_innerOp, kKeep);
}

bool TwSubObjectOp::test(const TwRecord& record) {
    if (!handParentFieldDown(record, m_innerOp.get()))
        return false;
    TwRecord sub;
    if (subRecord(record, m_fieldName.c_str(), sub) != 0)
        return false;
    return !m_innerOp || m_innerOp->test(sub);
}
