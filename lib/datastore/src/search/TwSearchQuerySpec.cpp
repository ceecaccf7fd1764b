#include "TwSearchQuerySpec.h"

#include <sstream>

#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwSearchResult.h"

TW_LOG_CATEGORY(s_log, "datastore.search.query_spec");

namespace {
const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

const TwObjectFactoryT<TwSearchField> s_fieldFactory(typeid(TwSearchField), u"TwSearchField", u"TwObject");
const TwObjectFactoryT<TwSearchIndexInfo> s_indexInfoFactory(typeid(TwSearchIndexInfo), u"TwSearchIndexInfo",
                                                             u"TwObject");
const TwObjectFactoryAbstractT<TwSearchQuerySpec> s_specFactory(typeid(TwSearchQuerySpec), u"TwSearchQuerySpec",
                                                                u"TwObject");
const TwObjectFactoryAbstractT<TwSearchQueryFilterSpec> s_filterFactory(typeid(TwSearchQueryFilterSpec),
                                                                        u"TwSearchQueryFilterSpec", u"TwObject");
const TwObjectFactoryT<TwSearchSubstringQuery> s_substringFactory(typeid(TwSearchSubstringQuery),
                                                                  u"TwSearchSubstringQuery", u"TwSearchQuerySpec");

const uint32_t kFileNameLength = 260;

// One row of an index's field table: the field's name, search type, whether it holds several
// terms, and its width in bits for numbers.
struct FieldRow {
    const char16_t* name;
    int32_t type;
    bool multiTerm;
    uint32_t bits;
};

template <size_t N>
std::vector<TwSearchField> indexFields(const char16_t* index, const FieldRow (&rows)[N]) {
    std::vector<TwSearchField> fields;
    for (const FieldRow& row : rows)
        fields.emplace_back(index, row.name, row.type, row.multiTerm, row.bits);
    return fields;
}

// The field of the list with the name; a field of no index when none has it.
const TwSearchField& fieldNamed(const std::vector<TwSearchField>& fields, const TwString& name) {
    static const TwSearchField s_none;
    for (const TwSearchField& field : fields)
        if (field.getName() == name)
            return field;
    return s_none;
}

}  // namespace

// The file index's text queries carry the standard analysis, which is written only for a
// language-sensitive field.
void appendSearchTextQuery(std::string& json, const TwSearchField& field, const TwString& word, const char* op) {
    json += "\"text\":{";
    appendJsonString(json, field.getName());
    json += ":{\"query\":";
    appendJsonString(json, word);
    json += ",\"operator\":\"";
    json += op;
    json += '"';
    if (field.isLanguageSensitive())
        json += ",\"analyzer\":\"standard\"";
    json += "}}";
}

void appendSearchBoost(std::string& json, const std::string& score) {
    json += ",\"boost\":";
    json += formatFloatText(parseFloatText(score));
    json += '}';
}

void throwSearchQueryExceptionAt(TwLogCategory* category, const char* file, int line, const TwString& message) {
    const TwSearchQueryException e(message);
    if (category->getEffectiveLevel() >= TW_LEVEL_ERROR) {
        std::ostringstream text;
        text << baseFileName(file) << ":" << line << " " << toUtf8(message);
        category->log(TW_LEVEL_ERROR, text.str());
    }
    throw e;
}

void appendJsonString(std::string& json, const TwString& text) {
    static const char kHex[] = "0123456789abcdef";
    json += '"';
    for (char c : toUtf8(text)) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': json += "\\\""; break;
            case '\\': json += "\\\\"; break;
            case '\n': json += "\\n"; break;
            case '\r': json += "\\r"; break;
            case '\t': json += "\\t"; break;
            case '\b': json += "\\b"; break;
            case '\f': json += "\\f"; break;
            default:
                if (u < 0x20) {
                    json += "\\u00";
                    json += kHex[u >> 4];
                    json += kHex[u & 15];
                } else {
                    json += c;
                }
        }
    }
    json += '"';
}

TwSearchField::TwSearchField(const TwString& indexTypeName, const TwString& name, int32_t type, bool multiTerm,
                             uint32_t intBits)
    : m_indexTypeName(indexTypeName), m_name(name), m_type(type), m_intBits(intBits), m_multiTerm(multiTerm) {}

TwSearchField::~TwSearchField() = default;

void TwSearchField::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchangeWithDefault("idxtyp", m_indexTypeName, TwString(u"f"), kKeep);
    ex.exchange("name", m_name, kKeep);
    ex.exchange("type", m_type, kKeep);
    ex.exchangeWithDefault("ibits", m_intBits, 0u, kKeep);
    ex.exchangeWithDefault("mt", m_multiTerm, false, kKeep);
    ex.exchangeWithDefault("mis", m_missing, false, kKeep);
}

TwString TwSearchField::toString() const {
    TwRecord record;
    const_cast<TwSearchField*>(this)->save(record);
    std::ostringstream text;
    text << record;
    return fromUtf8(text.str());
}

TwSearchIndexInfo::~TwSearchIndexInfo() = default;

void TwSearchIndexInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("type", m_type, kKeep);
    ex.exchange("rt", m_routed, kKeep);
    ex.exchange("impFilt", m_implicitFilter, kKeep);
}

const std::vector<TwSearchField>& fileIndexFields() {
    static const std::vector<TwSearchField> s_fields = [] {
        const FieldRow rows[] = {
            {u"bid", 0, false, 32},           {u"text", 2, true, 0},           {u"ext", 4, false, 0},
            {u"file", 3, true, 0},            {u"props", 5, true, 0},          {u"objtyp", 5, false, 0},
            {u"snip", 5, true, 0},            {u"parent", 5, false, 0},        {u"props.authorig", 4, true, 0},
            {u"props.company", 4, true, 0},   {u"props.descr", 2, true, 0},    {u"props.mbcc", 4, true, 0},
            {u"props.mcc", 4, true, 0},       {u"props.mfrom", 4, true, 0},    {u"props.mto", 4, true, 0},
            {u"props.artist", 4, true, 0},    {u"props.camak", 4, true, 0},    {u"props.camdl", 4, true, 0},
            {u"props.cpyrit", 4, true, 0},    {u"props.exbias", 4, false, 0},  {u"props.exmod", 0, false, 32},
            {u"props.exprog", 0, false, 32},  {u"props.extim", 4, false, 0},   {u"props.flash", 0, false, 32},
            {u"props.focal", 4, false, 0},    {u"props.fnum", 4, false, 0},    {u"props.iso", 0, false, 32},
            {u"props.light", 0, false, 32},   {u"props.metmod", 0, false, 32}, {u"props.ort", 0, false, 32},
            {u"props.sens", 0, false, 32},    {u"props.msec", 0, false, 32},   {u"props.tdig", 1, false, 0},
            {u"props.whbal", 0, false, 32},   {u"props.capt", 4, true, 0},     {u"props.imgh", 0, false, 32},
            {u"props.imgw", 0, false, 32},    {u"props.keyw", 2, true, 0},     {u"props.authlast", 4, true, 0},
            {u"props.subj", 2, true, 0},      {u"props.tcre", 1, false, 0},    {u"props.title", 2, true, 0},
            {u"tmod", 1, false, 0},           {u"size", 0, false, 64},
        };
        return indexFields(u"f", rows);
    }();
    return s_fields;
}

const TwSearchField& fileIndexField(const TwString& name) { return fieldNamed(fileIndexFields(), name); }

const TwSearchIndexInfo& fileIndexInfo() {
    static const TwSearchIndexInfo s_info(u"f", true, fileIndexField(u"bid"));
    return s_info;
}

const std::vector<TwSearchField>& userIndexFields() {
    static const std::vector<TwSearchField> s_fields = [] {
        const FieldRow rows[] = {
            {u"uid", 0, false, 32},         {u"cre", 1, false, 0},          {u"emails.ngram", 3, true, 0},
            {u"fnam.ngram", 3, true, 0},    {u"lnam.ngram", 3, true, 0},    {u"nnam.ngram", 3, true, 0},
            {u"emails", 4, true, 0},        {u"fnam", 4, false, 0},         {u"lnam", 4, false, 0},
            {u"nnam", 4, false, 0},         {u"loc", 4, false, 0},
        };
        return indexFields(u"u", rows);
    }();
    return s_fields;
}

const TwSearchField& userIndexField(const TwString& name) { return fieldNamed(userIndexFields(), name); }

const TwSearchIndexInfo& userIndexInfo() {
    static const TwSearchIndexInfo s_info(u"u", false, TwSearchField());
    return s_info;
}

const std::vector<TwSearchField>& defaultTextFields() {
    static const std::vector<TwSearchField> s_fields = [] {
        std::vector<TwSearchField> fields;
        for (const char16_t* name : {u"file", u"text", u"props.capt", u"props.camdl", u"props.authorig",
                                     u"props.authlast", u"props.title", u"props.company", u"props.descr",
                                     u"props.keyw", u"props.subj", u"props.mfrom", u"props.mto", u"props.mcc",
                                     u"props.mbcc"})
            fields.push_back(fileIndexField(name));
        return fields;
    }();
    return s_fields;
}

TwSearchQuerySpec::~TwSearchQuerySpec() = default;
TwSearchQueryFilterSpec::~TwSearchQueryFilterSpec() = default;

void checkSearchWord(const TwString& prefix, const TwString& word, const TwSearchField& field, uint32_t maxLength) {
    const TwString head = prefix + u"(" + field.getName() + u")";
    if (word.empty())
        throwSearchQueryException(s_log, head + u": given word is empty.");
    if (word.size() > maxLength)
        throwSearchQueryException(s_log, head + u":" + word + u": given word is too long.");
    if (word.find_first_of(u"\r\n\t") != TwString::npos)
        throwSearchQueryException(s_log, head + u":" + word + u": given word contains invalid char.");
    if (word.find_first_not_of(u' ') == TwString::npos)
        throwSearchQueryException(s_log, head + u":" + word + u": given word does not contain meaningful chars.");
}

TwSearchSubstringQuery::TwSearchSubstringQuery() : m_field(fileIndexField(u"file")), m_wordLength(kFileNameLength) {}

TwSearchSubstringQuery::TwSearchSubstringQuery(const TwSearchField& field, const TwString& word, uint32_t maxWordLength)
    : m_field(field), m_wordLength(maxWordLength), m_score("1.0") {
    if (!field.isString())
        throwSearchQueryException(s_log, u"TwSearchSubstringQuery(" + field.getName() +
                                             u"): given field is not a text field.");
    addWord(word);
}

TwSearchSubstringQuery::~TwSearchSubstringQuery() = default;

void TwSearchSubstringQuery::exchange(TwRecordExchange& ex) {
    TwSearchQuerySpec::exchange(ex);
    ex.exchangeWithDefault("field", m_field, fileIndexField(u"file"), kKeep);
    ex.exchangeWithDefault("wordlen", m_wordLength, kFileNameLength, kKeep);
    ex.exchange("words", m_words, kKeep);
    ex.exchange("score", m_score, kKeep);
}

std::unique_ptr<TwSearchQuerySpec> TwSearchSubstringQuery::clone() const {
    return std::make_unique<TwSearchSubstringQuery>(*this);
}

void TwSearchSubstringQuery::addWord(const TwString& word) {
    checkSearchWord(u"TwSearchSubstringQuery", word, m_field, m_wordLength);
    for (const TwString& held : m_words)
        if (held == word)
            return;
    m_words.push_back(word);
}

void TwSearchSubstringQuery::setScore(float score) { m_score = formatFloatText(score); }

void TwSearchSubstringQuery::writeJson(std::string& json) const {
    if (!isValid())
        throwSearchQueryException(s_log, u"TwSearchSubstringQuery is not valid");
    json += "\"constant_score\":{";
    if (m_words.size() == 1) {
        json += "\"query\":{";
        appendSearchTextQuery(json, m_field, m_words.front(), "and");
        json += '}';
    } else {
        json += "\"filter\":{";
        toJson(json);
        json += '}';
    }
    appendSearchBoost(json, m_score);
}

void TwSearchSubstringQuery::toJson(std::string& json) const {
    if (!isValid())
        throwSearchQueryException(s_log, u"TwSearchSubstringQuery is not valid");
    // A text query has no filter form of its own: each is wrapped as a query inside the filter.
    if (m_words.size() == 1) {
        json += "\"query\":{";
        appendSearchTextQuery(json, m_field, m_words.front(), "and");
        json += '}';
        return;
    }
    json += "\"and\":[";
    for (size_t i = 0; i < m_words.size(); ++i) {
        if (i)
            json += ',';
        json += "{\"query\":{";
        appendSearchTextQuery(json, m_field, m_words[i], "and");
        json += "}}";
    }
    json += ']';
}
