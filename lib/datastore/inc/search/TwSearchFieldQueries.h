#pragma once
// The query specifications of the file and folder search over the fields of the file index:
// words in text fields with a language, a file extension, and a substring of the file name.
//
// TwSearchTextFieldQuery keys, all required: "fields" (list of field records), "words" (list of
// texts), "lang" (int32), "score" (narrow text; "10" when built).
// TwSearchFileExtensionQuery keys, both required: "words" (list of extensions), "score"
// (narrow text; "1.0" when built).
// TwSearchFileNameQuery: a substring query over the "file" field with words of up to 260 units.
#include <cstdint>
#include <string>
#include <vector>

#include "TwSearchQuerySpec.h"

class TwSearchTextFieldQuery : public TwSearchQuerySpec {
public:
    TwSearchTextFieldQuery();
    // The language must be 1 to 27 ("TwSearchTextFieldQuery:incorrect language"); then the
    // field and the word are added with their checks.
    TwSearchTextFieldQuery(const TwSearchField& field, const TwString& word, int32_t language);
    // Over the fifteen default text fields.
    TwSearchTextFieldQuery(const TwString& word, int32_t language);
    ~TwSearchTextFieldQuery() override;

    void exchange(TwRecordExchange& ex) override;
    // The first field's index type name when valid, else empty.
    TwString indexType() const override;
    std::unique_ptr<TwSearchQuerySpec> clone() const override;
    // A bool query with one should clause per kind of field: the file name substring of the
    // words' pieces, a query string over the language-sensitive fields (with the language's
    // analyzer) and one over the other fields.
    void writeJson(std::string& json) const override;
    bool isValid() const override;

    // A text field of the same index as the fields held; an equal field is not added twice.
    void addField(const TwSearchField& field);
    // Checks the word; an equal word is not added twice.
    void addWord(const TwString& word);
    void setScore(float score);

    const std::vector<TwSearchField>& getFields() const { return m_fields; }
    const std::vector<TwString>& getWords() const { return m_words; }
    int32_t getLanguage() const { return m_language; }
    const std::string& getScore() const { return m_score; }

private:
    std::vector<TwSearchField> m_fields;
    std::vector<TwString> m_words;
    int32_t m_language = 0;
    std::string m_score;
};

class TwSearchFileExtensionQuery : public TwSearchQuerySpec {
public:
    TwSearchFileExtensionQuery();
    // Checks the extension (at most 260 units, no CR, LF, TAB or "/"); mode 1 appends "/",
    // which asks for extensions that begin with the text.
    TwSearchFileExtensionQuery(const TwString& extension, int32_t mode);
    ~TwSearchFileExtensionQuery() override;

    void exchange(TwRecordExchange& ex) override;
    TwString indexType() const override { return u"f"; }
    std::unique_ptr<TwSearchQuerySpec> clone() const override;
    // A constant score over the extension's query (one extension) or an or filter of them.
    void writeJson(std::string& json) const override;
    bool isQuery() const override { return true; }
    void toJson(std::string& json) const override;
    bool isValid() const override { return !m_extensions.empty(); }

    void setScore(float score);
    const std::vector<TwString>& getExtensions() const { return m_extensions; }
    const std::string& getScore() const { return m_score; }

private:
    std::vector<TwString> m_extensions;
    std::string m_score;
};

class TwSearchFileNameQuery : public TwSearchSubstringQuery {
public:
    TwSearchFileNameQuery() = default;
    explicit TwSearchFileNameQuery(const TwString& word);
    ~TwSearchFileNameQuery() override;
    std::unique_ptr<TwSearchQuerySpec> clone() const override;
};
