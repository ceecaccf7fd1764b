#pragma once
// The search subsystem's building blocks shared by every search specification: the exception
// and its thrower, the shared word check, the descriptor of one searchable field, the
// description of one index, the abstract query and filter specifications and the JSON string
// writer that every specification's search JSON goes through.
//
// TwSearchField keys, in order: "idxtyp" (text; "f" when missing on reading), "name" (text,
// required), "type" (int32, required), "ibits" (uint32, default 0), "mt" (bool, default false),
// "mis" (bool, default false). Type codes: 0 integer, 1 date, 2 text, 3 n-gram, 4 keyword,
// 5 other (the type of a default field). Types 2, 3 and 4 are the text fields.
// TwSearchIndexInfo keys, all required: "type" (text), "rt" (bool), "impFilt" (field record).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TwException.h"
#include "TwObject.h"
#include "TwString.h"

class TwLogCategory;


// Logs the message at error level on the category with the caller's source prefix, then throws
// TwSearchQueryException carrying the message.
// TwSearchQueryException is declared with the framework's exceptions.
[[noreturn]] void throwSearchQueryExceptionAt(TwLogCategory* category, const char* file, int line,
                                              const TwString& message);
#define throwSearchQueryException(category, message) \
    throwSearchQueryExceptionAt((category), __FILE__, __LINE__, (message))

// Appends the text to the JSON as one JSON string, quotes included: the quote, the backslash and
// every control character are escaped, so that no word can end the string or change the
// structure around it. The text goes out as UTF-8.
void appendJsonString(std::string& json, const TwString& text);

class TwSearchField;
// Appends a text query of one word on the field, its terms joined by the operator ("and" or
// "or"); the standard analyzer is named for a language-sensitive field.
void appendSearchTextQuery(std::string& json, const TwSearchField& field, const TwString& word, const char* op);
// Appends ,"boost":<the score text read as a float and written short> and the closing brace of
// a constant score.
void appendSearchBoost(std::string& json, const std::string& score);

enum TwSearchFieldType : int32_t {
    SFT_INTEGER = 0,
    SFT_DATE = 1,
    SFT_TEXT = 2,
    SFT_NGRAM = 3,
    SFT_KEYWORD = 4,
    SFT_OTHER = 5,
};

class TwSearchField : public TwObject {
public:
    TwSearchField() = default;
    TwSearchField(const TwString& indexTypeName, const TwString& name, int32_t type, bool multiTerm, uint32_t intBits);
    TwSearchField(const TwSearchField&) = default;
    TwSearchField& operator=(const TwSearchField&) = default;
    ~TwSearchField() override;

    void exchange(TwRecordExchange& ex) override;

    const TwString& getIndexTypeName() const { return m_indexTypeName; }
    const TwString& getName() const { return m_name; }
    std::string getNameUtf8() const { return toUtf8(m_name); }
    int32_t getType() const { return m_type; }
    uint32_t intBits() const { return m_type == SFT_INTEGER ? m_intBits : 0; }
    bool isMultiTerm() const { return m_multiTerm; }
    bool isMissing() const { return m_missing; }
    bool isInteger() const { return m_type == SFT_INTEGER; }
    bool isString() const { return m_type == SFT_TEXT || m_type == SFT_NGRAM || m_type == SFT_KEYWORD; }
    bool isLanguageSensitive() const { return m_type == SFT_TEXT; }
    bool isEmpty() const { return m_name.empty(); }

    // Index type name, name and type; the bits and flags are not compared.
    bool operator==(const TwSearchField& other) const {
        return m_indexTypeName == other.m_indexTypeName && m_name == other.m_name && m_type == other.m_type;
    }
    bool operator!=(const TwSearchField& other) const { return !(*this == other); }

    // The text dump of the record the field saves into.
    TwString toString() const;

private:
    TwString m_indexTypeName;
    TwString m_name;
    int32_t m_type = SFT_OTHER;
    uint32_t m_intBits = 0;
    bool m_multiTerm = false;
    bool m_missing = false;
};

class TwSearchIndexInfo : public TwObject {
public:
    TwSearchIndexInfo() = default;
    TwSearchIndexInfo(const TwString& type, bool routed, const TwSearchField& implicitFilter)
        : m_type(type), m_routed(routed), m_implicitFilter(implicitFilter) {}
    ~TwSearchIndexInfo() override;

    void exchange(TwRecordExchange& ex) override;

    const TwString& getType() const { return m_type; }
    bool isRouted() const { return m_routed; }
    const TwSearchField& getImplicitFilter() const { return m_implicitFilter; }
    bool operator==(const TwSearchIndexInfo& other) const {
        return m_type == other.m_type && m_routed == other.m_routed && m_implicitFilter == other.m_implicitFilter;
    }
    bool operator!=(const TwSearchIndexInfo& other) const { return !(*this == other); }

private:
    TwString m_type;
    bool m_routed = false;
    TwSearchField m_implicitFilter;
};

// The file and folder index (index type "f"): every field of it, one field by name (a default,
// empty field for a name the index does not have), its description (routed, implicitly
// filtered by "bid") and the default text fields of a text field query, in their order.
const std::vector<TwSearchField>& fileIndexFields();
const TwSearchField& fileIndexField(const TwString& name);
const TwSearchIndexInfo& fileIndexInfo();
const std::vector<TwSearchField>& defaultTextFields();
// The user index (index type "u"): every field of it, one field by name (the default, empty
// field for a name the index does not have) and its description (not routed, no implicit
// filter).
const std::vector<TwSearchField>& userIndexFields();
const TwSearchField& userIndexField(const TwString& name);
const TwSearchIndexInfo& userIndexInfo();

// A query specification: ranks the documents it matches.
class TwSearchQuerySpec : public TwObject {
public:
    ~TwSearchQuerySpec() override;
    // The index type name the query specification searches.
    virtual TwString indexType() const = 0;
    virtual std::unique_ptr<TwSearchQuerySpec> clone() const = 0;
    // Appends the query specification's search JSON; throws TwSearchQueryException when it is not valid.
    virtual void writeJson(std::string& json) const = 0;
    // True when the query specification has a filter form, which toJson appends.
    virtual bool isQuery() const { return false; }
    virtual void toJson(std::string& json) const {}
    virtual bool isValid() const = 0;
};

// A filter specification: admits or excludes documents without ranking them.
class TwSearchQueryFilterSpec : public TwObject {
public:
    ~TwSearchQueryFilterSpec() override;
    virtual TwString indexType() const = 0;
    virtual std::unique_ptr<TwSearchQueryFilterSpec> clone() const = 0;
    virtual void writeJson(std::string& json) const = 0;
    virtual bool isValid() const = 0;
};

// The shared word check, in this order: empty, longer than the maximum, holding CR, LF or TAB,
// only blanks. Messages: "<prefix>(<field>): given word is empty." and
// "<prefix>(<field>):<word>: given word is too long." (or "contains invalid char.", "does not
// contain meaningful chars.").
void checkSearchWord(const TwString& prefix, const TwString& word, const TwSearchField& field, uint32_t maxLength);

// A substring of one text field: words that must all occur, with a score ("1.0" when built).
// Keys: "field" (field record, default the file name field), "wordlen" (uint32, default 260),
// "words" (list of texts), "score" (narrow text).
class TwSearchSubstringQuery : public TwSearchQuerySpec {
public:
    TwSearchSubstringQuery();
    // Throws "TwSearchSubstringQuery(<name>): given field is not a text field." for another
    // field, and the word check's messages for a bad word.
    TwSearchSubstringQuery(const TwSearchField& field, const TwString& word, uint32_t maxWordLength);
    ~TwSearchSubstringQuery() override;

    void exchange(TwRecordExchange& ex) override;
    TwString indexType() const override { return m_field.getIndexTypeName(); }
    std::unique_ptr<TwSearchQuerySpec> clone() const override;
    // One word: a constant score over a text query of the word (all its terms); several: a
    // constant score over an and filter of one such query per word. toJson: the filter form.
    void writeJson(std::string& json) const override;
    bool isQuery() const override { return true; }
    void toJson(std::string& json) const override;
    bool isValid() const override { return !m_words.empty(); }

    // Checks the word and appends it unless it is held already.
    void addWord(const TwString& word);
    void setScore(float score);

    const TwSearchField& getField() const { return m_field; }
    uint32_t getWordLength() const { return m_wordLength; }
    const std::vector<TwString>& getWords() const { return m_words; }
    const std::string& getScore() const { return m_score; }

private:
    TwSearchField m_field;
    uint32_t m_wordLength;
    std::vector<TwString> m_words;
    std::string m_score;
};
