#include "TwSearchRangeFieldQueries.h"

#include <limits>

#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwSearchResult.h"

TW_LOG_CATEGORY(s_log, "datastore.search.query_spec");

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const int64_t kDaySeconds = 86400;

const TwObjectFactoryT<TwSearchDateFieldQuery> s_dateFactory(typeid(TwSearchDateFieldQuery), u"TwSearchDateFieldQuery",
                                                             u"TwSearchQuerySpec");
const TwObjectFactoryT<TwSearchNumericFieldQuery> s_numericFactory(typeid(TwSearchNumericFieldQuery),
                                                                   u"TwSearchNumericFieldQuery", u"TwSearchQuerySpec");

const char* operatorName(int32_t op) {
    switch (op) {
    case SRO_GT:
        return "gt";
    case SRO_GTE:
        return "gte";
    case SRO_LT:
        return "lt";
    default:
        return "lte";
    }
}

bool isOutside32Bits(int64_t value) {
    return value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max();
}

// A range of exactly one value (both bounds included) is searched as that value.
bool isPoint(const TwSearchRange& range) {
    return range.getV1() == range.getV2() && ((range.getOp1() == SRO_GTE && range.getOp2() == SRO_LTE) ||
                                              (range.getOp1() == SRO_LTE && range.getOp2() == SRO_GTE));
}

// "term":{"<field>":<value>}
void appendTerm(std::string& json, const TwSearchField& field, int64_t value) {
    json += "\"term\":{";
    appendJsonString(json, field.getName());
    json += ':';
    json += std::to_string(value);
    json += '}';
}

// "range" (query form) or "numeric_range" (filter form): {"<field>":{"<op1>":<v1>[,"<op2>":<v2>]}}
void appendRange(std::string& json, const TwSearchField& field, const TwSearchRange& range, bool filter) {
    json += filter ? "\"numeric_range\":{" : "\"range\":{";
    appendJsonString(json, field.getName());
    json += ":{\"";
    json += operatorName(range.getOp1());
    json += "\":";
    json += std::to_string(range.getV1());
    if (range.getOp2() != SRO_NONE) {
        json += ",\"";
        json += operatorName(range.getOp2());
        json += "\":";
        json += std::to_string(range.getV2());
    }
    json += "}}";
}

// The query of a field over a range, in query or filter form.
void appendFieldRange(std::string& json, const TwSearchField& field, const TwSearchRange& range, bool filter) {
    if (isPoint(range))
        appendTerm(json, field, range.getV1());
    else
        appendRange(json, field, range, filter);
}

// "constant_score":{"query":{<query>},"boost":<score>} or with "filter".
template <class F>
void appendConstantScore(std::string& json, bool filter, const std::string& score, F body) {
    json += filter ? "\"constant_score\":{\"filter\":{" : "\"constant_score\":{\"query\":{";
    body();
    json += '}';
    appendSearchBoost(json, score);
}

void check32Bits(const TwSearchField& field, const TwSearchRange& range) {
    if (field.getType() == SFT_INTEGER && field.intBits() == 64)
        return;
    int64_t outside = 0;
    if (range.getOp1() != SRO_NONE && isOutside32Bits(range.getV1()))
        outside = range.getV1();
    else if (range.getOp2() != SRO_NONE && isOutside32Bits(range.getV2()))
        outside = range.getV2();
    else
        return;
    if (field.getType() != SFT_INTEGER || field.intBits() != 32)
        return;
    throwSearchQueryException(s_log, u"Numeric value " + fromUtf8(std::to_string(outside)) +
                                         u" is out of range of 32 bit field " + field.getName());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TwSearchDateFieldQuery::TwSearchDateFieldQuery() = default;

TwSearchDateFieldQuery::TwSearchDateFieldQuery(const TwSearchField& field, const TwSearchRange& range)
    : m_score("1.0") {
    addField(field);
    addRange(range);
}

TwSearchDateFieldQuery::TwSearchDateFieldQuery(const TwSearchField& field, int32_t op1, int64_t v1, int32_t op2,
                                               int64_t v2)
    : m_score("1.0") {
    addField(field);
    addRange(TwSearchRange(op1, v1, op2, v2));
}

TwSearchDateFieldQuery::TwSearchDateFieldQuery(const TwSearchField& field, int64_t dayStart) : m_score("1.0") {
    addField(field);
    addDay(dayStart);
}

TwSearchDateFieldQuery::~TwSearchDateFieldQuery() = default;

void TwSearchDateFieldQuery::exchange(TwRecordExchange& ex) {
    TwSearchQuerySpec::exchange(ex);
    ex.exchange("fields", m_fields, kKeep);
    ex.exchange("ranges", m_ranges, kKeep);
    ex.exchange("score", m_score, kKeep);
}

TwString TwSearchDateFieldQuery::indexType() const {
    return isValid() ? m_fields.front().getIndexTypeName() : TwString();
}

std::unique_ptr<TwSearchQuerySpec> TwSearchDateFieldQuery::clone() const {
    return std::make_unique<TwSearchDateFieldQuery>(*this);
}

void TwSearchDateFieldQuery::addField(const TwSearchField& field) {
    if (field.getType() != SFT_DATE)
        throwSearchQueryException(s_log, u"TwSearchDateFieldQuery:" + field.getName() + u" is not a date field");
    if (!m_fields.empty() && field.getIndexTypeName() != m_fields.front().getIndexTypeName())
        throwSearchQueryException(s_log, u"TwSearchDateFieldQuery: index type name in " + field.toString() +
                                             u" does not match the previous field " + m_fields.front().toString());
    for (const TwSearchField& held : m_fields)
        if (held == field)
            return;
    m_fields.push_back(field);
}

TwSearchDateFieldQuery& TwSearchDateFieldQuery::addRange(const TwSearchRange& range) {
    addUniqueRange(m_ranges, range);
    return *this;
}

TwSearchDateFieldQuery& TwSearchDateFieldQuery::addDay(int64_t t) {
    return addRange(TwSearchRange(SRO_GTE, t, SRO_LT, t + kDaySeconds));
}

void TwSearchDateFieldQuery::setScore(float score) { m_score = formatFloatText(score); }

void TwSearchDateFieldQuery::writeJson(std::string& json) const {
    if (!isValid())
        throwSearchQueryException(s_log, u"TwSearchDateFieldQuery is not valid");
    const bool single = m_fields.size() == 1 && m_ranges.size() == 1;
    appendConstantScore(json, !single, m_score, [&] {
        if (single)
            appendFieldRange(json, m_fields.front(), m_ranges.front(), false);
        else
            toJson(json);
    });
}

void TwSearchDateFieldQuery::toJson(std::string& json) const {
    if (!isValid())
        throwSearchQueryException(s_log, u"TwSearchDateFieldQuery is not valid");
    if (m_fields.size() == 1 && m_ranges.size() == 1) {
        appendFieldRange(json, m_fields.front(), m_ranges.front(), true);
        return;
    }
    json += "\"or\":[";
    bool first = true;
    for (const TwSearchField& field : m_fields)
        for (const TwSearchRange& range : m_ranges) {
            if (!first)
                json += ',';
            first = false;
            json += '{';
            appendRange(json, field, range, true);
            json += '}';
        }
    json += ']';
}

// ---------------------------------------------------------------------------------------------

TwSearchNumericFieldQuery::TwSearchNumericFieldQuery() = default;

TwSearchNumericFieldQuery::TwSearchNumericFieldQuery(const TwSearchField& field, const TwSearchRange& range)
    : m_score("1.0") {
    setField(field);
    addRange(range);
}

TwSearchNumericFieldQuery::TwSearchNumericFieldQuery(const TwSearchField& field, int32_t op1, int64_t v1, int32_t op2,
                                                     int64_t v2)
    : m_score("1.0") {
    setField(field);
    addRange(TwSearchRange(op1, v1, op2, v2));
}

TwSearchNumericFieldQuery::TwSearchNumericFieldQuery(const TwSearchField& field, int64_t value) : m_score("1.0") {
    setField(field);
    addValue(value);
}

TwSearchNumericFieldQuery::~TwSearchNumericFieldQuery() = default;

void TwSearchNumericFieldQuery::exchange(TwRecordExchange& ex) {
    TwSearchQuerySpec::exchange(ex);
    ex.exchange("field", m_field, kKeep);
    ex.exchange("ranges", m_ranges, kKeep);
    ex.exchange("score", m_score, kKeep);
}

TwString TwSearchNumericFieldQuery::indexType() const { return isValid() ? m_field.getIndexTypeName() : TwString(); }

std::unique_ptr<TwSearchQuerySpec> TwSearchNumericFieldQuery::clone() const {
    return std::make_unique<TwSearchNumericFieldQuery>(*this);
}

void TwSearchNumericFieldQuery::setField(const TwSearchField& field) {
    if (field.getType() != SFT_INTEGER)
        throwSearchQueryException(s_log, u"TwSearchNumericFieldQuery:" + field.getName() + u" is not a numeric field");
    for (const TwSearchRange& range : m_ranges)
        check32Bits(field, range);
    m_field = field;
}

TwSearchNumericFieldQuery& TwSearchNumericFieldQuery::addRange(const TwSearchRange& range) {
    check32Bits(m_field, range);
    addUniqueRange(m_ranges, range);
    return *this;
}

TwSearchNumericFieldQuery& TwSearchNumericFieldQuery::addValue(int64_t value) {
    return addRange(TwSearchRange(SRO_GTE, value, SRO_LTE, value));
}

void TwSearchNumericFieldQuery::setScore(float score) { m_score = formatFloatText(score); }

void TwSearchNumericFieldQuery::writeJson(std::string& json) const {
    if (!isValid())
        throwSearchQueryException(s_log, u"TwSearchNumericFieldQuery is not valid");
    const bool single = m_ranges.size() == 1;
    appendConstantScore(json, !single, m_score, [&] {
        if (single)
            appendFieldRange(json, m_field, m_ranges.front(), false);
        else
            toJson(json);
    });
}

void TwSearchNumericFieldQuery::toJson(std::string& json) const {
    if (!isValid())
        throwSearchQueryException(s_log, u"TwSearchNumericFieldQuery is not valid");
    if (m_ranges.size() == 1) {
        appendFieldRange(json, m_field, m_ranges.front(), true);
        return;
    }
    json += "\"or\":[";
    for (size_t i = 0; i < m_ranges.size(); ++i) {
        if (i)
            json += ',';
        json += '{';
        appendFieldRange(json, m_field, m_ranges[i], true);
        json += '}';
    }
    json += ']';
}
