// Value ranges of the search: their validation, their equality as the range lists of the date and
// numeric field queries apply it, those queries' own checks, and their search JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwRecord.h"
#include "TwSearchRange.h"
#include "TwSearchRangeFieldQueries.h"
#include "TwTestSupport.h"

namespace {

TwSearchRange range(int32_t op1, int64_t v1, int32_t op2 = SRO_NONE, int64_t v2 = 0) {
    return TwSearchRange(op1, v1, op2, v2);
}

// A range built without validation (a loaded one may hold anything).
TwSearchRange loaded(int32_t op1, int64_t v1, int32_t op2, int64_t v2) {
    TwRecord record;
    record.set("op1", op1, TwRecordField::KEEP_FLAGS);
    record.set("v1", v1, TwRecordField::KEEP_FLAGS);
    record.set("op2", op2, TwRecordField::KEEP_FLAGS);
    record.set("v2", v2, TwRecordField::KEEP_FLAGS);
    TwSearchRange r;
    r.load(record);
    return r;
}

std::vector<std::string> texts(const TwSearchRangeList& list) {
    std::vector<std::string> out;
    for (const TwSearchRange& r : list)
        out.push_back(std::to_string(r.getOp1()) + ":" + std::to_string(r.getV1()) + "," + std::to_string(r.getOp2()) +
                      ":" + std::to_string(r.getV2()));
    return out;
}

TEST(SearchRangeList, AddUniqueRange) {
    struct Case {
        const char* what;
        std::vector<TwSearchRange> listed;
        TwSearchRange added;
        std::vector<std::string> expected;
    } cases[] = {
        {"an empty list takes the range", {}, range(SRO_GTE, 1, SRO_LT, 5), {"1:1,2:5"}},
        {"a repeat, wherever it is listed",
         {range(SRO_GT, 0), range(SRO_GTE, 1, SRO_LT, 5), range(SRO_LT, 9)},
         range(SRO_GTE, 1, SRO_LT, 5),
         {"0:0,4:0", "1:1,2:5", "2:9,4:0"}},
        {"the same bounds crosswise are equal", {range(SRO_GTE, 1, SRO_LT, 5)}, range(SRO_LT, 5, SRO_GTE, 1), {"1:1,2:5"}},
        {"a first bound alone differs from both bounds",
         {range(SRO_GTE, 1, SRO_LT, 5)},
         range(SRO_GTE, 1),
         {"1:1,2:5", "1:1,4:0"}},
        {"both bounds differ from the first bound alone",
         {range(SRO_GTE, 1)},
         range(SRO_GTE, 1, SRO_LT, 5),
         {"1:1,4:0", "1:1,2:5"}},
        {"greater than is not greater or equal", {range(SRO_GTE, 3)}, range(SRO_GT, 3), {"1:3,4:0", "0:3,4:0"}},
        {"two first operators 4 are equal whatever the rest",
         {loaded(SRO_NONE, 1, SRO_LT, 2)},
         loaded(SRO_NONE, 7, SRO_NONE, 8),
         {"4:1,2:2"}},
        {"a new range goes to the end, the order kept",
         {range(SRO_LT, 9), range(SRO_GT, 0)},
         range(SRO_GTE, -5, SRO_LTE, 5),
         {"2:9,4:0", "0:0,4:0", "1:-5,3:5"}},
    };
    for (Case& c : cases) {
        TwSearchRangeList list(c.listed.begin(), c.listed.end());
        addUniqueRange(list, c.added);
        EXPECT_EQ(texts(list), c.expected) << c.what;
    }
}

TEST(SearchRange, ValidationOfTheFourValues) {
    struct Case {
        int32_t op1;
        int64_t v1;
        int32_t op2;
        int64_t v2;
        const char* error;  // "(none)": valid
    } cases[] = {
        {SRO_NONE, 0, SRO_LT, 1, "invalid operator (op1)"},
        {SRO_GT, 0, SRO_GTE, 5, "range operators given do not form a range"},
        {SRO_LT, 0, SRO_LTE, 5, "range operators given do not form a range"},
        {SRO_LT, 5, SRO_NONE, 99, "(none)"},
        {SRO_GTE, 1, SRO_LT, 5, "(none)"},
        {SRO_LT, 5, SRO_GTE, 1, "(none)"},
        {SRO_GTE, 5, SRO_LTE, 5, "(none)"},
        {SRO_LTE, 5, SRO_GTE, 5, "(none)"},
        {SRO_GT, 5, SRO_LTE, 5, "range spec does not form a range"},
        {SRO_GTE, 5, SRO_LT, 5, "range spec does not form a range"},
        {SRO_GTE, 6, SRO_LTE, 5, "range spec does not form a range"},
        {SRO_LTE, 4, SRO_GT, 5, "range spec does not form a range"},
        {SRO_GTE, INT64_MIN, SRO_LTE, INT64_MAX, "(none)"},
    };
    for (const Case& c : cases) {
        const std::string error = twtest::thrownMessage([&] { TwSearchRange(c.op1, c.v1, c.op2, c.v2); });
        EXPECT_EQ(error, c.error) << c.op1 << " " << c.v1 << " " << c.op2 << " " << c.v2;
    }
}

TEST(SearchRange, SavesAndLoadsItsFourFields) {
    TwSearchRange original = range(SRO_GT, -3, SRO_LTE, 1LL << 40);
    TwRecord record;
    original.save(record);
    TwSearchRange copy;
    copy.load(record);
    EXPECT_EQ(copy.getOp1(), SRO_GT);
    EXPECT_EQ(copy.getV1(), -3);
    EXPECT_EQ(copy.getOp2(), SRO_LTE);
    EXPECT_EQ(copy.getV2(), 1LL << 40);
    TwRecord partial;
    partial.set("op1", int32_t(1), TwRecordField::KEEP_FLAGS);
    EXPECT_NE(twtest::thrownMessage([&] { copy.load(partial); }), "(none)") << "every field is required";
}

const TwSearchField kModified(u"f", u"tmod", SFT_DATE, false, 0);
const TwSearchField kCreated(u"f", u"props.tcre", SFT_DATE, false, 0);
const TwSearchField kUserCreated(u"u", u"cre", SFT_DATE, false, 0);
const TwSearchField kBucket(u"f", u"bid", SFT_INTEGER, false, 32);
const TwSearchField kSize(u"f", u"size", SFT_INTEGER, false, 64);

TEST(SearchDateFieldQuery, DaysFieldsAndJson) {
    TwSearchDateFieldQuery query(kModified, 0);
    query.addDay(0).addDay(0);
    EXPECT_EQ(texts(query.getRanges()), std::vector<std::string>{"1:0,2:86400"}) << "the same day once";
    EXPECT_EQ(query.indexType(), u"f");
    std::string json;
    query.writeJson(json);
    EXPECT_EQ(json, "\"constant_score\":{\"query\":{\"range\":{\"tmod\":{\"gte\":0,\"lt\":86400}}},\"boost\":1}");

    query.addField(kCreated);
    query.addField(kModified);
    EXPECT_EQ(query.getFields().size(), 2u);
    json.clear();
    query.toJson(json);
    EXPECT_EQ(json, "\"or\":[{\"numeric_range\":{\"tmod\":{\"gte\":0,\"lt\":86400}}},"
                    "{\"numeric_range\":{\"props.tcre\":{\"gte\":0,\"lt\":86400}}}]");

    twtest::MessageCapture log("datastore.search.query_spec", TW_LEVEL_ERROR);
    EXPECT_EQ(twtest::thrownMessage([&] { query.addField(kSize); }), "TwSearchDateFieldQuery:size is not a date field");
    EXPECT_EQ(twtest::thrownMessage([&] { query.addField(kUserCreated); }).rfind("TwSearchDateFieldQuery: index type name in ", 0),
              0u);
    EXPECT_EQ(query.getFields().size(), 2u);
    EXPECT_FALSE(TwSearchDateFieldQuery().isValid());
    EXPECT_EQ(TwSearchDateFieldQuery().indexType(), u"");
}

TEST(SearchNumericFieldQuery, ThirtyTwoBitFieldsAndJson) {
    twtest::MessageCapture log("datastore.search.query_spec", TW_LEVEL_ERROR);
    EXPECT_EQ(twtest::thrownMessage([&] { TwSearchNumericFieldQuery(kBucket, 2147483648LL); }),
              "Numeric value 2147483648 is out of range of 32 bit field bid");
    TwSearchNumericFieldQuery bucket(kBucket, -2147483648LL);
    std::string json;
    bucket.writeJson(json);
    EXPECT_EQ(json, "\"constant_score\":{\"query\":{\"term\":{\"bid\":-2147483648}},\"boost\":1}")
        << "a one-value range is searched as the value";
    bucket.addRange(range(SRO_GT, 5, SRO_LT, 9)).addValue(-2147483648LL);
    EXPECT_EQ(bucket.getRanges().size(), 2u);
    json.clear();
    bucket.writeJson(json);
    EXPECT_EQ(json, "\"constant_score\":{\"filter\":{\"or\":[{\"term\":{\"bid\":-2147483648}},"
                    "{\"numeric_range\":{\"bid\":{\"gt\":5,\"lt\":9}}}]},\"boost\":1}");

    TwSearchNumericFieldQuery size(kSize, range(SRO_GTE, 5000000000LL));
    EXPECT_EQ(twtest::thrownMessage([&] { size.setField(kBucket); }),
              "Numeric value 5000000000 is out of range of 32 bit field bid");
    EXPECT_EQ(size.getField().getName(), u"size") << "the field is kept";
    EXPECT_EQ(twtest::thrownMessage([&] { size.setField(kModified); }),
              "TwSearchNumericFieldQuery:tmod is not a numeric field");
}

}  // namespace
