#include "TwSearchFieldQueries.h"

#include <set>

#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwSearchResult.h"

TW_LOG_CATEGORY(s_log, "datastore.search.query_spec");

namespace {
const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const uint32_t kMaxWordLength = 1024;
const uint32_t kMaxExtensionLength = 260;
const char16_t kTextPrefix[] = u"TwSearchTextFieldQuery:";

const TwObjectFactoryT<TwSearchTextFieldQuery> s_textFactory(typeid(TwSearchTextFieldQuery), u"TwSearchTextFieldQuery",
                                                             u"TwSearchQuerySpec");
const TwObjectFactoryT<TwSearchFileExtensionQuery> s_extensionFactory(typeid(TwSearchFileExtensionQuery),
                                                                      u"TwSearchFileExtensionQuery",
                                                                      u"TwSearchQuerySpec");
const TwObjectFactoryT<TwSearchFileNameQuery> s_fileNameFactory(typeid(TwSearchFileNameQuery), u"TwSearchFileNameQuery",
                                                                u"TwSearchSubstringQuery");

bool validLanguage(int32_t language) { return language != 0 && language <= 27; }

void checkLanguage(int32_t language) {
    if (!validLanguage(language))
        throwSearchQueryException(s_log, TwString(kTextPrefix) + u"incorrect language");
}

void checkTextWord(const TwString& word) {
    if (word.size() > kMaxWordLength)
        throwSearchQueryException(s_log, kTextPrefix + word + u" : too long");
    if (word.empty())
        throwSearchQueryException(s_log, TwString(kTextPrefix) + u"given word is empty");
    if (word.find_first_of(u" \t\r\n") != TwString::npos)
        throwSearchQueryException(s_log, kTextPrefix + word + u" : contains invalid character");
    const size_t star = word.find(u'*');
    if (star != TwString::npos && (star != word.size() - 1 || star == 0))
        throwSearchQueryException(s_log, kTextPrefix + word + u" : '*' can only be used at the tail of the word");
    if (word[0] == u'?')
        throwSearchQueryException(s_log, kTextPrefix + word + u" : '?' can not be used at the top of the word");
}

// The language analyzers, by code 1 to 27.
const char* const kAnalyzers[] = {"arabic",   "bulgarian", "cjk",      "czech",    "danish",     "dutch",
                                  "english",  "finnish",   "french",   "german",   "greek",      "hindi",
                                  "hungarian", "indonesian", "italian", "cjk",      "cjk",        "norwegian",
                                  "persian",  "portuguese", "romanian", "russian", "spanish",    "swedish",
                                  "thai",     "turkish",   "standard"};

// The pieces of a word for the file name substring: "*" and "?" end a piece (an empty one
// too); after the last of them the rest is a piece only when it has at least two units.
void splitAtWildcards(const TwString& token, std::vector<TwString>& pieces) {
    size_t start = 0;
    bool any = false;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == u'*' || token[i] == u'?') {
            pieces.push_back(token.substr(start, i - start));
            start = i + 1;
            any = true;
        }
    }
    const TwString rest = token.substr(start);
    if (!any || rest.size() >= 2)
        pieces.push_back(rest);
}

void appendQueryString(std::string& json, const std::vector<const TwSearchField*>& fields, const TwString& query,
                       const char* analyzer) {
    std::set<TwString> names;
    for (const TwSearchField* field : fields)
        names.insert(field->getName());
    json += "\"query_string\":{\"fields\":[";
    bool first = true;
    for (const TwString& name : names) {
        if (!first)
            json += ',';
        first = false;
        appendJsonString(json, name);
    }
    json += "],\"query\":";
    appendJsonString(json, query);
    json += ",\"default_operator\":\"OR\",\"allow_leading_wildcard\":false";
    if (analyzer) {
        json += ",\"analyzer\":\"";
        json += analyzer;
        json += '"';
    }
    json += '}';
}

// The query of one extension on the "ext" field: "" asks for files without one; a final "/"
// asks for extensions that begin with the text before it.
void appendExtensionQuery(std::string& json, const TwString& word, bool filterForm) {
    const TwSearchField& ext = fileIndexField(u"ext");
    const bool spacesOnly = word.find_first_not_of(u' ') == TwString::npos;
    if (word.empty()) {
        json += filterForm ? "\"missing\":{\"field\":\"ext\"}"
                           : "\"query_string\":{\"default_field\":\"ext\",\"query\":\"_missing_:ext\"}";
        return;
    }
    if (word.back() == u'/') {
        const TwString stem = word.substr(0, word.size() - 1);
        if (stem.find_first_not_of(u' ') == TwString::npos) {
            json += "\"prefix\":{\"ext\":";
            appendJsonString(json, stem);
            json += '}';
            return;
        }
        if (filterForm)
            json += "\"query\":{";
        json += "\"text\":{\"ext\":{\"query\":";
        appendJsonString(json, stem);
        json += ",\"type\":\"phrase_prefix\",\"slop\":0}}";
        if (filterForm)
            json += '}';
        return;
    }
    if (spacesOnly) {
        json += "\"term\":{\"ext\":";
        appendJsonString(json, word);
        json += '}';
        return;
    }
    if (filterForm)
        json += "\"query\":{";
    appendSearchTextQuery(json, ext, word, "or");
    if (filterForm)
        json += '}';
}

}  // namespace

TwSearchTextFieldQuery::TwSearchTextFieldQuery() = default;

TwSearchTextFieldQuery::TwSearchTextFieldQuery(const TwSearchField& field, const TwString& word, int32_t language)
    : m_score("10") {
    checkLanguage(language);
    m_language = language;
    addField(field);
    addWord(word);
}

TwSearchTextFieldQuery::TwSearchTextFieldQuery(const TwString& word, int32_t language) : m_score("10") {
    checkLanguage(language);
    m_language = language;
    m_fields = defaultTextFields();
    addWord(word);
}

TwSearchTextFieldQuery::~TwSearchTextFieldQuery() = default;

void TwSearchTextFieldQuery::exchange(TwRecordExchange& ex) {
    TwSearchQuerySpec::exchange(ex);
    ex.exchange("fields", m_fields, kKeep);
    ex.exchange("words", m_words, kKeep);
    ex.exchange("lang", m_language, kKeep);
    ex.exchange("score", m_score, kKeep);
}

TwString TwSearchTextFieldQuery::indexType() const {
    return isValid() ? m_fields.front().getIndexTypeName() : TwString();
}

std::unique_ptr<TwSearchQuerySpec> TwSearchTextFieldQuery::clone() const {
    return std::make_unique<TwSearchTextFieldQuery>(*this);
}

bool TwSearchTextFieldQuery::isValid() const {
    return !m_fields.empty() && !m_words.empty() && validLanguage(m_language);
}

void TwSearchTextFieldQuery::addField(const TwSearchField& field) {
    if (!field.isString())
        throwSearchQueryException(s_log, kTextPrefix + field.getName() + u" is not a text field");
    if (!m_fields.empty() && field.getIndexTypeName() != m_fields.front().getIndexTypeName())
        throwSearchQueryException(s_log, u"TwSearchTextFieldQuery: index type name in " + field.toString() +
                                             u" does not match the previous field " + m_fields.front().toString());
    for (const TwSearchField& held : m_fields)
        if (held == field)
            return;
    m_fields.push_back(field);
}

void TwSearchTextFieldQuery::addWord(const TwString& word) {
    checkTextWord(word);
    for (const TwString& held : m_words)
        if (held == word)
            return;
    m_words.push_back(word);
}

void TwSearchTextFieldQuery::setScore(float score) { m_score = formatFloatText(score); }

void TwSearchTextFieldQuery::writeJson(std::string& json) const {
    if (!isValid())
        throwSearchQueryException(s_log, u"TwSearchTextFieldQuery is not valid");
    std::vector<std::string> clauses;

    const TwSearchField& file = fileIndexField(u"file");
    bool hasFile = false;
    std::vector<const TwSearchField*> sensitive;
    std::vector<const TwSearchField*> others;
    for (const TwSearchField& field : m_fields) {
        if (field == file)
            hasFile = true;
        if (field.isLanguageSensitive())
            sensitive.push_back(&field);
        else if (field != file)
            others.push_back(&field);
    }

    if (hasFile) {
        // Each word split at its blanks: a token with a leading minus is left out, a leading
        // plus is dropped, and the rest is cut at its wildcards.
        std::vector<TwString> pieces;
        for (const TwString& word : m_words) {
            size_t pos = 0;
            while (pos < word.size()) {
                const size_t begin = word.find_first_not_of(u' ', pos);
                if (begin == TwString::npos)
                    break;
                size_t end = word.find(u' ', begin);
                if (end == TwString::npos)
                    end = word.size();
                TwString token = word.substr(begin, end - begin);
                pos = end;
                if (token[0] == u'-')
                    continue;
                if (token[0] == u'+')
                    token.erase(0, 1);
                splitAtWildcards(token, pieces);
            }
        }
        if (!pieces.empty()) {
            TwSearchFileNameQuery name(pieces.front());
            for (size_t i = 1; i < pieces.size(); ++i)
                name.addWord(pieces[i]);
            name.setScore(parseFloatText(m_score));
            std::string clause;
            name.writeJson(clause);
            clauses.push_back(clause);
        }
    }

    TwString query;
    for (const TwString& word : m_words) {
        if (!query.empty())
            query += u' ';
        query += word;
    }
    if (!sensitive.empty()) {
        std::string clause;
        const bool known = m_language >= 1 && m_language <= 27;
        appendQueryString(clause, sensitive, query, known ? kAnalyzers[m_language - 1] : nullptr);
        clauses.push_back(clause);
    }
    if (!others.empty()) {
        std::string clause;
        appendQueryString(clause, others, query, nullptr);
        clauses.push_back(clause);
    }

    json += "\"bool\":{\"should\":[";
    for (size_t i = 0; i < clauses.size(); ++i) {
        if (i)
            json += ',';
        json += '{';
        json += clauses[i];
        json += '}';
    }
    json += "],\"minimum_number_should_match\":1}";
}

TwSearchFileExtensionQuery::TwSearchFileExtensionQuery() = default;

TwSearchFileExtensionQuery::TwSearchFileExtensionQuery(const TwString& extension, int32_t mode) : m_score("1.0") {
    if (extension.size() > kMaxExtensionLength)
        throwSearchQueryException(s_log, u"TwSearchFileExtensionQuery:" + extension + u": given extension is too long.");
    if (extension.find_first_of(u"\r\n\t/") != TwString::npos)
        throwSearchQueryException(s_log, u"TwSearchFileExtensionQuery:" + extension + u": given extension is invalid.");
    TwString stored = extension;
    if (mode == 1)
        stored += u'/';
    m_extensions.push_back(stored);
}

TwSearchFileExtensionQuery::~TwSearchFileExtensionQuery() = default;

void TwSearchFileExtensionQuery::exchange(TwRecordExchange& ex) {
    TwSearchQuerySpec::exchange(ex);
    ex.exchange("words", m_extensions, kKeep);
    ex.exchange("score", m_score, kKeep);
}

std::unique_ptr<TwSearchQuerySpec> TwSearchFileExtensionQuery::clone() const {
    return std::make_unique<TwSearchFileExtensionQuery>(*this);
}

void TwSearchFileExtensionQuery::setScore(float score) { m_score = formatFloatText(score); }

void TwSearchFileExtensionQuery::writeJson(std::string& json) const {
    if (!isValid())
        throwSearchQueryException(s_log, u"TwSearchFileExtensionQuery is not valid");
    json += "\"constant_score\":{";
    if (m_extensions.size() == 1) {
        json += "\"query\":{";
        appendExtensionQuery(json, m_extensions.front(), false);
    } else {
        json += "\"filter\":{";
        toJson(json);
    }
    json += '}';
    appendSearchBoost(json, m_score);
}

void TwSearchFileExtensionQuery::toJson(std::string& json) const {
    if (!isValid())
        throwSearchQueryException(s_log, u"TwSearchFileExtensionQuery is not valid");
    if (m_extensions.size() == 1) {
        appendExtensionQuery(json, m_extensions.front(), true);
        return;
    }
    json += "\"or\":[";
    for (size_t i = 0; i < m_extensions.size(); ++i) {
        if (i)
            json += ',';
        json += '{';
        appendExtensionQuery(json, m_extensions[i], true);
        json += '}';
    }
    json += ']';
}

TwSearchFileNameQuery::TwSearchFileNameQuery(const TwString& word)
    : TwSearchSubstringQuery(fileIndexField(u"file"), word, 260) {}

TwSearchFileNameQuery::~TwSearchFileNameQuery() = default;

std::unique_ptr<TwSearchQuerySpec> TwSearchFileNameQuery::clone() const {
    return std::make_unique<TwSearchFileNameQuery>(*this);
}
