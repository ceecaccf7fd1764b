#pragma once
// The process-wide table that tells the search request builder, per index type, which fields a
// search returns with every hit, which it highlights, and from which field the text snippet is
// cut (the snippet source field) under which name (the snippet field). Built once, on first
// use, from copies of the index catalogue's fields; read-only afterwards, so lookups need no
// lock and the references they return stay valid until the process exits.
//
//     index  result fields                                  highlight fields        snippet
//     "f"    file size tmod parent objtyp snip props        text props.capt ...     text -> snip
//     "u"    emails lnam fnam nnam cre loc                  (empty list)            (none)
#include <map>
#include <vector>

#include "TwSearchQuerySpec.h"
#include "TwString.h"

class TwSearchIndexRegistry {
public:
    using FieldList = std::vector<TwSearchField>;

    // The registry; the first call builds it (concurrent first calls wait for that one).
    static TwSearchIndexRegistry& instance();

    TwSearchIndexRegistry();
    TwSearchIndexRegistry(const TwSearchIndexRegistry&) = delete;
    TwSearchIndexRegistry& operator=(const TwSearchIndexRegistry&) = delete;

    // An index type without an entry gives an empty list, or the default (empty) field.
    const FieldList& getResultFields(const TwString& indexType) const;
    const FieldList& getHighlightFields(const TwString& indexType) const;
    const TwSearchField& getSnippetSourceField(const TwString& indexType) const;
    const TwSearchField& getSnippetField(const TwString& indexType) const;

private:
    std::map<TwString, FieldList> m_resultFields;
    std::map<TwString, FieldList> m_highlightFields;
    std::map<TwString, TwSearchField> m_snippetSourceFields;
    std::map<TwString, TwSearchField> m_snippetFields;
};
