#pragma once
// The search query specifications over value ranges: dates in one or more date fields of one
// index, and numbers in one integer field. Each holds its ranges once each, in the order first
// added (addUniqueRange), and matches a document when a field lies in any range; every match
// scores the query's score ("1.0" when built).
//
// TwSearchDateFieldQuery keys, all required: "fields" (list of field records), "ranges" (list of
// range records), "score" (narrow text). TwSearchNumericFieldQuery keys, all required: "field"
// (field record), "ranges", "score".
//
// Failures throw TwSearchQueryException, logged at error on "datastore.search.query_spec"; an
// operation that fails leaves the query as it was.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TwSearchQuerySpec.h"
#include "TwSearchRange.h"

class TwSearchDateFieldQuery : public TwSearchQuerySpec {
public:
    // No field, no range, an empty score (a target for a load).
    TwSearchDateFieldQuery();
    TwSearchDateFieldQuery(const TwSearchField& field, const TwSearchRange& range);
    // The range is built (and validated) from the four values.
    TwSearchDateFieldQuery(const TwSearchField& field, int32_t op1, int64_t v1, int32_t op2, int64_t v2);
    // One day from the start (seconds).
    TwSearchDateFieldQuery(const TwSearchField& field, int64_t dayStart);
    TwSearchDateFieldQuery(const TwSearchDateFieldQuery&) = default;
    ~TwSearchDateFieldQuery() override;

    void exchange(TwRecordExchange& ex) override;
    // The first field's index type name when valid, else empty.
    TwString indexType() const override;
    std::unique_ptr<TwSearchQuerySpec> clone() const override;
    // One field and one range: a constant score over the range query of the field (a term query
    // for a range of one value); otherwise a constant score over an or filter of one numeric
    // range filter per field and range. toJson: the filter form.
    void writeJson(std::string& json) const override;
    bool isQuery() const override { return true; }
    void toJson(std::string& json) const override;
    // At least one field and one range.
    bool isValid() const override { return !m_fields.empty() && !m_ranges.empty(); }

    // A date field of the index of the fields held ("TwSearchDateFieldQuery:<name> is not a date
    // field", "TwSearchDateFieldQuery: index type name in <field> does not match the previous
    // field <first field>"); an equal field is not added twice.
    void addField(const TwSearchField& field);
    // Adds the range unless an equal one is held; returns the query.
    TwSearchDateFieldQuery& addRange(const TwSearchRange& range);
    // The range from t (included) to t + 86400 (excluded), through addRange.
    TwSearchDateFieldQuery& addDay(int64_t t);
    void setScore(float score);

    const std::vector<TwSearchField>& getFields() const { return m_fields; }
    const TwSearchRangeList& getRanges() const { return m_ranges; }
    const std::string& getScore() const { return m_score; }

private:
    std::vector<TwSearchField> m_fields;
    TwSearchRangeList m_ranges;
    std::string m_score;
};

class TwSearchNumericFieldQuery : public TwSearchQuerySpec {
public:
    TwSearchNumericFieldQuery();
    TwSearchNumericFieldQuery(const TwSearchField& field, const TwSearchRange& range);
    TwSearchNumericFieldQuery(const TwSearchField& field, int32_t op1, int64_t v1, int32_t op2, int64_t v2);
    // The range of the one value.
    TwSearchNumericFieldQuery(const TwSearchField& field, int64_t value);
    TwSearchNumericFieldQuery(const TwSearchNumericFieldQuery&) = default;
    ~TwSearchNumericFieldQuery() override;

    void exchange(TwRecordExchange& ex) override;
    // The field's index type name when valid, else empty.
    TwString indexType() const override;
    std::unique_ptr<TwSearchQuerySpec> clone() const override;
    // One range: a constant score over the field's range query (a term query for a range of one
    // value); otherwise a constant score over an or filter of one filter per range.
    void writeJson(std::string& json) const override;
    bool isQuery() const override { return true; }
    void toJson(std::string& json) const override;
    // The field has a name and a range is held.
    bool isValid() const override { return !m_field.isEmpty() && !m_ranges.empty(); }

    // An integer field ("TwSearchNumericFieldQuery:<name> is not a numeric field") that every
    // held range fits.
    void setField(const TwSearchField& field);
    // For a 32-bit field a bound outside 32 bits is refused ("Numeric value <v> is out of range
    // of 32 bit field <name>"); then the range is added unless an equal one is held.
    TwSearchNumericFieldQuery& addRange(const TwSearchRange& range);
    // The range of the one value (greater or equal and less or equal it).
    TwSearchNumericFieldQuery& addValue(int64_t value);
    void setScore(float score);

    const TwSearchField& getField() const { return m_field; }
    const TwSearchRangeList& getRanges() const { return m_ranges; }
    const std::string& getScore() const { return m_score; }

private:
    TwSearchField m_field;
    TwSearchRangeList m_ranges;
    std::string m_score;
};
