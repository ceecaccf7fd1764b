#pragma once
// One page of a file and folder search's answer: the hits of the page as documents, whether
// more hits may follow, an error text (empty on success) and the search's id. Both classes are
// stored records, so that a result travels as the body of a "SearchResult" reply.
//
// TwSearchResult keys, all required: "more" (bool), "docs" (list of documents), "err" (text),
// "id" (int32).
// TwSearchResult::Document keys, all required but "hilite": "score" (narrow text holding a
// decimal number, "0.0" by default), "dsid" (path), "file" (text), "size" (int64), "mtime"
// (int64), "parent" (path), "otype" (the object type's name), "snip" (text), "hilite" (field
// name to a list of highlighted fragments; not written while empty), "props" (property name
// to value).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TwDsId.h"
#include "TwObject.h"
#include "TwString.h"

// A float as a default-formatted stream writes it in the C locale: at most six significant
// digits, no trailing zeros (10 gives "10", 0.25 gives "0.25"); and the reverse, 0 for text
// that does not read as a number.
std::string formatFloatText(float value);
float parseFloatText(const std::string& text);

class TwSearchResult : public TwObject {
public:
    class Document : public TwObject {
    public:
        using Highlights = std::map<TwString, std::vector<TwString>>;
        using Props = std::map<TwString, TwString>;

        Document();
        Document(float score, const TwDsId& dsid, const TwString& file, int64_t size, int64_t mtime,
                 const TwDsId& parent, const TwObjectType& objectType, const TwString& snippet,
                 const Highlights& highlights, const Props& props);
        Document(const Document&) = default;
        Document& operator=(const Document&) = default;
        ~Document() override;

        void exchange(TwRecordExchange& ex) override;

        float getScore() const { return parseFloatText(m_score); }
        const std::string& getScoreText() const { return m_score; }
        const TwDsId& getDsId() const { return m_dsid; }
        const TwString& getFile() const { return m_file; }
        int64_t getSize() const { return m_size; }
        int64_t getMtime() const { return m_mtime; }
        const TwDsId& getParent() const { return m_parent; }
        const TwObjectType& getObjectType() const { return m_objectType; }
        const TwString& getSnippet() const { return m_snippet; }
        const Highlights& getHighlights() const { return m_highlights; }
        const Props& getProps() const { return m_props; }
        // The property's value, or one shared empty text when the document has no such property.
        const TwString& getProp(const TwString& name) const;

    private:
        std::string m_score;
        TwDsId m_dsid;
        TwString m_file;
        int64_t m_size = 0;
        int64_t m_mtime = 0;
        TwDsId m_parent;
        TwObjectType m_objectType;
        TwString m_snippet;
        Highlights m_highlights;
        Props m_props;
    };

    explicit TwSearchResult(int32_t id = 0);
    ~TwSearchResult() override;

    void exchange(TwRecordExchange& ex) override;

    int32_t getId() const { return m_id; }
    bool mayHaveMore() const { return m_mayHaveMore; }
    void setMayHaveMore(bool more) { m_mayHaveMore = more; }
    const TwString& getError() const { return m_error; }
    void setError(const TwString& error) { m_error = error; }
    bool succeeded() const { return m_error.empty(); }
    std::vector<Document>& getDocuments() { return m_documents; }
    const std::vector<Document>& getDocuments() const { return m_documents; }
    void addDocument(const Document& document) { m_documents.push_back(document); }

private:
    bool m_mayHaveMore = false;
    std::vector<Document> m_documents;
    TwString m_error;
    int32_t m_id;
};
