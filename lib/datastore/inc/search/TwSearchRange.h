#pragma once
// A value range of the search query model over 64-bit signed integers, and the range lists of
// the date and numeric field queries.
//
// A range has a first bound (operator "op1", value "v1") and a second bound ("op2", "v2").
// Operators: 0 greater than, 1 greater or equal (lower bounds), 2 less than, 3 less or equal
// (upper bounds), 4 no bound. A built range always has a first bound; without a second one it
// is one-sided. Stored fields, in order, all required: "op1" (int32), "v1" (int64), "op2",
// "v2". The object factory knows the class as "TwSearchRange<tw_int64>".
#include <cstdint>
#include <vector>

#include "TwObject.h"

enum TwSearchRangeOperator : int32_t {
    SRO_GT = 0,
    SRO_GTE = 1,
    SRO_LT = 2,
    SRO_LTE = 3,
    SRO_NONE = 4,
};

// A three-way comparison in signed 64-bit order: -1, 0 or 1.
struct TwSearchRangeDefaultComparator {
    int operator()(int64_t a, int64_t b) const { return a < b ? -1 : (a > b ? 1 : 0); }
};

class TwSearchRange : public TwObject {
public:
    // Both operators SRO_NONE.
    TwSearchRange() = default;
    // Stores and validates the four values; throws TwSearchQueryException "invalid operator
    // (op1)" for no first bound, "range operators given do not form a range" for two lower or
    // two upper bounds, and "range spec does not form a range" when the lower bound does not lie
    // below the upper one (equal bounds only with greater-or-equal and less-or-equal).
    TwSearchRange(int32_t op1, int64_t v1, int32_t op2, int64_t v2);
    TwSearchRange(const TwSearchRange&) = default;
    TwSearchRange& operator=(const TwSearchRange&) = default;
    ~TwSearchRange() override;

    void exchange(TwRecordExchange& ex) override;

    int32_t getOp1() const { return m_op1; }
    int64_t getV1() const { return m_v1; }
    int32_t getOp2() const { return m_op2; }
    int64_t getV2() const { return m_v2; }

    // Without a first bound: equal to any range without one. Without a second bound: the same
    // first bound and no second one. Otherwise the same two bounds, in order or crosswise.
    bool equals(const TwSearchRange& other) const;
    bool operator==(const TwSearchRange& other) const { return equals(other); }
    bool operator!=(const TwSearchRange& other) const { return !equals(other); }

private:
    int32_t m_op1 = SRO_NONE;
    int64_t m_v1 = 0;
    int32_t m_op2 = SRO_NONE;
    int64_t m_v2 = 0;
};

// The ranges of a field query, held by value in the order first added, none twice.
using TwSearchRangeList = std::vector<TwSearchRange>;

// Appends a copy of the range unless an element of the list equals it.
void addUniqueRange(TwSearchRangeList& list, const TwSearchRange& range);
