#pragma once
// The record test operators: conditions over the fields of one serialized record. Each test
// specification of a query carries one operator tree; the query tests every candidate record
// with it in memory, also after a database has pre-selected rows by SQL. Operators are stored
// objects, so a query travels inside a record and is rebuilt through the object factory.
//
// Families and their stored keys (every key required, written with KEEP_FLAGS):
//     comparisons (TwCompOp: TwEqualOp ... TwCaselessCompareOp)  "value", "fname", "default"
//     TwAndOp, TwOrOp                                            "op_left", "op_right"
//     TwFieldsNotEqualOp, TwFieldAndParentFieldNotEqualOp        "field_left", "field_right", "default"
//     TwMapOp, TwMemberOp   "map_field_name", "mode", "map_key_name", "map_entry_op", "map_key_field_name"
//     TwSubObjectOp                                              "field_name", "inner_op"
// A nested operator is stored as its own record; a missing one as a null value.
//
// A test never throws: a missing field, a field of an unexpected kind or a comparison that cannot
// be made gives the operator's "default" (comparisons, field pairs) or false (map and sub-object
// tests).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"
#include "TwValue.h"

class TwRecord;

class TwTestOp : public TwObject {
public:
    ~TwTestOp() override = default;

    // Whether the record satisfies the operator. Nested operators may keep state between tests
    // (a value handed down from the enclosing record), so a test is not const.
    virtual bool test(const TwRecord& record) = 0;
    // A new operator of the same class with the same stored fields; the caller owns it.
    virtual std::unique_ptr<TwTestOp> clone() const = 0;
    // Whether a database may translate the operator into SQL; false leaves the whole condition
    // to the in-memory test.
    virtual bool isEvaluable() const { return true; }
};

// A test that needs a field value of the enclosing record: a map or sub-object test reads the
// field named by getParentFieldName from the record it tests and hands the value down before it
// tests its entries. The value stays until the next hand-over, so an operator tree holding such
// a test must not be tested by two threads at once.
class TwNestedTestRequiresParentField {
public:
    virtual void setParentFieldValue(const TwValue& value) { m_parentValue = value; }
    virtual const TwValue& getParentFieldValue() const { return m_parentValue; }
    virtual const std::string& getParentFieldName() const { return m_parentFieldName; }
    virtual ~TwNestedTestRequiresParentField() = default;

protected:
    std::string m_parentFieldName;
    TwValue m_parentValue;  // null until handed down
};

// ---------------------------------------------------------------------------------------------
// One field against a constant value.

class TwCompOp : public TwTestOp {
public:
    void exchange(TwRecordExchange& ex) override;
    // Reads the field (not a plain value: default), compares, and gives default when the
    // comparison could not be made.
    bool test(const TwRecord& record) override;
    // The field value against the operator's value; valid (preset to true by the caller) is
    // cleared when the comparison cannot be made.
    virtual bool compare(const TwValue& field, bool& valid) const = 0;

    const std::string& getFieldName() const { return m_fieldName; }
    const TwValue& getValue() const { return m_value; }
    bool getDefault() const { return m_default; }

protected:
    TwCompOp() = default;
    TwCompOp(const char* fieldName, const TwValue& value, bool defaultResult)
        : m_fieldName(fieldName ? fieldName : ""), m_value(value), m_default(defaultResult) {}
    TwCompOp(const TwCompOp& other) = default;

    std::string m_fieldName;
    TwValue m_value;
    bool m_default = false;
};

#define TW_DECLARE_COMP_OP(Name)                                                                          \
    class Name : public TwCompOp {                                                                        \
    public:                                                                                               \
        Name() = default;                                                                                 \
        Name(const char* fieldName, const TwValue& value, bool defaultResult)                             \
            : TwCompOp(fieldName, value, defaultResult) {}                                                \
        Name(const Name& other) = default;                                                                \
        bool compare(const TwValue& field, bool& valid) const override;                                   \
        std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<Name>(*this); }        \
    }

// Equal kinds and stored bytes; with a null value: the field is null.
TW_DECLARE_COMP_OP(TwEqualOp);
// Equal kinds and different bytes; with a null value: the field is not null.
TW_DECLARE_COMP_OP(TwNotEqualOp);
// The field orders after the value.
TW_DECLARE_COMP_OP(TwGreaterThanOp);
// The field does not order before the value.
TW_DECLARE_COMP_OP(TwGreaterThanEqualOp);
// The field orders before the value.
TW_DECLARE_COMP_OP(TwLessThanOp);
// The value does not order before the field.
TW_DECLARE_COMP_OP(TwLessThanEqualOp);
// A text field equal to the value's text without regard to case (UTF-16 unit by unit); the
// comparison needs a text field, and a value that is no text counts as the empty text.
TW_DECLARE_COMP_OP(TwCaselessCompareOp);

#undef TW_DECLARE_COMP_OP

// The value rules the comparisons share, exposed for the SQL translation and the tests.
namespace TwTestOpValues {
// Same kind and either both null or the same stored bytes; sameKind reports the first half.
bool equal(const TwValue& a, const TwValue& b, bool& sameKind);
// Whether left orders before right: left's kind decides and right must be of it (bytes take
// any kind's stored bytes); valid is cleared when the ordering cannot be made.
bool lessThan(const TwValue& left, const TwValue& right, bool& valid);
// UTF-16 code units, each mapped to lower case on its own.
bool caselessEqual(const TwString& a, const TwString& b);
}  // namespace TwTestOpValues

// ---------------------------------------------------------------------------------------------
// AND and OR of two operators, each owned and either possibly missing.

class TwBoolOp : public TwTestOp {
public:
    void exchange(TwRecordExchange& ex) override;
    TwTestOp* getLeft() const { return m_left.get(); }
    TwTestOp* getRight() const { return m_right.get(); }

protected:
    TwBoolOp() = default;
    TwBoolOp(std::unique_ptr<TwTestOp> left, std::unique_ptr<TwTestOp> right)
        : m_left(std::move(left)), m_right(std::move(right)) {}
    TwBoolOp(const TwBoolOp& other);

    std::unique_ptr<TwTestOp> m_left;
    std::unique_ptr<TwTestOp> m_right;
};

// Both operands are tested, left first; a missing one counts as true.
class TwAndOp : public TwBoolOp {
public:
    TwAndOp() = default;
    TwAndOp(std::unique_ptr<TwTestOp> left, std::unique_ptr<TwTestOp> right)
        : TwBoolOp(std::move(left), std::move(right)) {}
    TwAndOp(const TwAndOp& other) = default;
    bool test(const TwRecord& record) override;
    std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<TwAndOp>(*this); }
};

// Without operands true; with one, that one's result; otherwise both are tested, left first.
class TwOrOp : public TwBoolOp {
public:
    TwOrOp() = default;
    TwOrOp(std::unique_ptr<TwTestOp> left, std::unique_ptr<TwTestOp> right)
        : TwBoolOp(std::move(left), std::move(right)) {}
    TwOrOp(const TwOrOp& other) = default;
    bool test(const TwRecord& record) override;
    std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<TwOrOp>(*this); }
};

// ---------------------------------------------------------------------------------------------
// Two fields.

// True when the two fields of the record hold different values of one kind; default when a
// field is missing or the kinds differ. Two null fields are equal.
class TwFieldsNotEqualOp : public TwTestOp {
public:
    TwFieldsNotEqualOp() = default;
    TwFieldsNotEqualOp(const char* leftField, const char* rightField, bool defaultResult)
        : m_left(leftField ? leftField : ""), m_right(rightField ? rightField : ""), m_default(defaultResult) {}
    void exchange(TwRecordExchange& ex) override;
    bool test(const TwRecord& record) override;
    std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<TwFieldsNotEqualOp>(*this); }

    const std::string& getLeftField() const { return m_left; }
    const std::string& getRightField() const { return m_right; }
    bool getDefault() const { return m_default; }

private:
    std::string m_left;
    std::string m_right;
    bool m_default = false;
};

// The parent record's field "field_left" (handed down by the enclosing map or sub-object test)
// against the tested record's "field_right": true when they differ within one kind, default when
// the field is missing or the kinds differ. The handed-down value is neither stored nor cloned.
class TwFieldAndParentFieldNotEqualOp : public TwTestOp, public TwNestedTestRequiresParentField {
public:
    TwFieldAndParentFieldNotEqualOp() = default;
    TwFieldAndParentFieldNotEqualOp(const char* parentField, const char* testedField, bool defaultResult);
    void exchange(TwRecordExchange& ex) override;
    bool test(const TwRecord& record) override;
    std::unique_ptr<TwTestOp> clone() const override;

    const std::string& getTestedField() const { return m_right; }
    bool getDefault() const { return m_default; }

private:
    std::string m_right;
    bool m_default = false;
};

// ---------------------------------------------------------------------------------------------
// Tests over the entries of a map field and over a sub-record field.

class TwMapOp : public TwTestOp {
public:
    // The entries a mode tests: the one under map_key_name; every entry until one passes; the
    // one under the text of the tested record's field map_key_field_name. Any other mode fails.
    enum Mode : int32_t { NONE = 0, KEY = 1, ANY = 2, KEY_FIELD = 3 };

    TwMapOp() = default;
    TwMapOp(const char* mapField, int32_t mode, std::unique_ptr<TwTestOp> entryOp);
    // Mode 1 on the entry under the key (stored as UTF-8).
    TwMapOp(const char* mapField, const TwString& key, std::unique_ptr<TwTestOp> entryOp);
    // The text stands both as the key name and as the key field name, so that one form serves
    // modes 1 and 3.
    TwMapOp(const char* mapField, const TwString& keyText, int32_t mode, std::unique_ptr<TwTestOp> entryOp);
    TwMapOp(const TwMapOp& other);

    void exchange(TwRecordExchange& ex) override;
    bool test(const TwRecord& record) override;
    std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<TwMapOp>(*this); }

    const std::string& getMapFieldName() const { return m_mapField; }
    int32_t getMode() const { return m_mode; }
    const std::string& getMapKeyName() const { return m_keyName; }
    const std::string& getMapKeyFieldName() const { return m_keyFieldName; }
    TwTestOp* getEntryOp() const { return m_entryOp.get(); }

protected:
    std::string m_mapField;
    int32_t m_mode = NONE;
    std::string m_keyName;
    std::unique_ptr<TwTestOp> m_entryOp;
    std::string m_keyFieldName;
};

// The membership test: a mode-2 map test on "vm" whose entry test asks for the vector owner
// path "vp" and the vector name "vn" and, unless removed memberships are admitted, for "rm" not
// true (an entry without "rm" counts as not removed).
class TwMemberOp : public TwMapOp {
public:
    TwMemberOp() = default;
    TwMemberOp(const TwPath& vectorOwner, const TwString& vectorName, bool admitRemoved);
    // Any of the names: "vn" equal to the first, OR-ed with each further name in order.
    TwMemberOp(const TwPath& vectorOwner, const std::vector<TwString>& vectorNames, bool admitRemoved);
    TwMemberOp(const TwMemberOp& other) = default;
    std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<TwMemberOp>(*this); }

private:
    void build(const TwPath& vectorOwner, std::unique_ptr<TwTestOp> names, bool admitRemoved);
};

// The inner operator applied to the sub-record in field_name; false when the field holds no
// sub-record.
class TwSubObjectOp : public TwTestOp {
public:
    TwSubObjectOp() = default;
    TwSubObjectOp(const char* fieldName, std::unique_ptr<TwTestOp> innerOp)
        : m_fieldName(fieldName ? fieldName : ""), m_innerOp(std::move(innerOp)) {}
    TwSubObjectOp(const TwSubObjectOp& other);

    void exchange(TwRecordExchange& ex) override;
    bool test(const TwRecord& record) override;
    std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<TwSubObjectOp>(*this); }

    const std::string& getFieldName() const { return m_fieldName; }
    TwTestOp* getInnerOp() const { return m_innerOp.get(); }

private:
    std::string m_fieldName;
    std::unique_ptr<TwTestOp> m_innerOp;
};
