#include "TwTestOpTestSupport.h"

#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwFieldIsTestOp> s_factory(typeid(TwFieldIsTestOp), u"TwFieldIsTestOp", u"TwTestOp");

}  // namespace

void TwFieldIsTestOp::exchange(TwRecordExchange& ex) {
    TwTestOp::exchange(ex);
    ex.exchange("fname", m_field, TwRecordField::KEEP_FLAGS);
    ex.exchange("value", m_value, TwRecordField::KEEP_FLAGS);
    ex.exchange("modulus", m_modulus, TwRecordField::KEEP_FLAGS);
}

bool TwFieldIsTestOp::test(const TwRecord& record) {
    int64_t v = 0;
    if (record.get(m_field.c_str(), v) != 0)
        return false;
    return m_modulus ? v % m_modulus == m_value : v == m_value;
}
