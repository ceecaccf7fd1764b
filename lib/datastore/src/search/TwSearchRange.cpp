#include "TwSearchRange.h"

#include "TwException.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwSearchRange> s_rangeFactory(typeid(TwSearchRange), u"TwSearchRange<tw_int64>", u"TwObject");

bool isLower(int32_t op) { return op == SRO_GT || op == SRO_GTE; }
bool isUpper(int32_t op) { return op == SRO_LT || op == SRO_LTE; }

// Whether a bound with this operator, first or second, admits the comparison of v1 with v2.
bool boundHolds(int32_t op, bool first, int cmp) {
    if (!first)
        cmp = -cmp;  // compare the bound's own value with the other one
    switch (op) {
    case SRO_LT:
        return cmp == 1;
    case SRO_GT:
        return cmp == -1;
    case SRO_LTE:
        return cmp != -1;
    case SRO_GTE:
        return cmp != 1;
    default:
        return true;
    }
}

}  // namespace

TwSearchRange::TwSearchRange(int32_t op1, int64_t v1, int32_t op2, int64_t v2)
    : m_op1(op1), m_v1(v1), m_op2(op2), m_v2(v2) {
    if (op1 == SRO_NONE)
        throw TwSearchQueryException(u"invalid operator (op1)");
    if ((isLower(op1) && isLower(op2)) || (isUpper(op1) && isUpper(op2)))
        throw TwSearchQueryException(u"range operators given do not form a range");
    if (op2 == SRO_NONE)
        return;
    const int cmp = TwSearchRangeDefaultComparator()(v1, v2);
    if (!boundHolds(op1, true, cmp) || !boundHolds(op2, false, cmp))
        throw TwSearchQueryException(u"range spec does not form a range");
}

TwSearchRange::~TwSearchRange() = default;

void TwSearchRange::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    const uint8_t keep = TwRecordField::KEEP_FLAGS;
    ex.exchange("op1", m_op1, keep);
    ex.exchange("v1", m_v1, keep);
    ex.exchange("op2", m_op2, keep);
    ex.exchange("v2", m_v2, keep);
}

bool TwSearchRange::equals(const TwSearchRange& other) const {
    const TwSearchRangeDefaultComparator cmp;
    if (m_op1 == SRO_NONE)
        return other.m_op1 == SRO_NONE;
    if (m_op2 == SRO_NONE)
        return m_op1 == other.m_op1 && cmp(m_v1, other.m_v1) == 0 && other.m_op2 == SRO_NONE;
    const bool inOrder = m_op1 == other.m_op1 && cmp(m_v1, other.m_v1) == 0 && m_op2 == other.m_op2 &&
                         cmp(m_v2, other.m_v2) == 0;
    const bool crosswise = m_op1 == other.m_op2 && cmp(m_v1, other.m_v2) == 0 && m_op2 == other.m_op1 &&
                           cmp(m_v2, other.m_v1) == 0;
    return inOrder || crosswise;
}

void addUniqueRange(TwSearchRangeList& list, const TwSearchRange& range) {
    for (const TwSearchRange& element : list)
        if (range.equals(element))
            return;
    list.push_back(range);
}
