#pragma once
// A test operator for the query tests: the record's signed integer field equals a value, or
// (with the modulus set) the field's value modulo it does.
#include <cstdint>
#include <memory>
#include <string>

#include "TwTestOp.h"

class TwFieldIsTestOp : public TwTestOp {
public:
    TwFieldIsTestOp() = default;
    TwFieldIsTestOp(const std::string& field, int64_t value, int64_t modulus = 0)
        : m_field(field), m_value(value), m_modulus(modulus) {}

    void exchange(TwRecordExchange& ex) override;
    bool test(const TwRecord& record) override;
    std::unique_ptr<TwTestOp> clone() const override { return std::make_unique<TwFieldIsTestOp>(*this); }

    const std::string& getField() const { return m_field; }
    int64_t getValue() const { return m_value; }

private:
    std::string m_field;
    int64_t m_value = 0;
    int64_t m_modulus = 0;
};
