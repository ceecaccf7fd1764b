#include "TwSearchIndexRegistry.h"

#include <initializer_list>

namespace {

const TwSearchIndexRegistry::FieldList& emptyList() {
    static const TwSearchIndexRegistry::FieldList s_empty;
    return s_empty;
}

const TwSearchField& noField() {
    static const TwSearchField s_none;
    return s_none;
}

TwSearchIndexRegistry::FieldList fileFields(std::initializer_list<const char16_t*> names) {
    TwSearchIndexRegistry::FieldList fields;
    for (const char16_t* name : names)
        fields.push_back(fileIndexField(name));
    return fields;
}

TwSearchIndexRegistry::FieldList userFields(std::initializer_list<const char16_t*> names) {
    TwSearchIndexRegistry::FieldList fields;
    for (const char16_t* name : names)
        fields.push_back(userIndexField(name));
    return fields;
}

template <class V>
const V& lookup(const std::map<TwString, V>& map, const TwString& key, const V& fallback) {
    const auto it = map.find(key);
    return it == map.end() ? fallback : it->second;
}

}  // namespace

TwSearchIndexRegistry& TwSearchIndexRegistry::instance() {
    // Built under the run-time's lock for static locals, destroyed at exit.
    static TwSearchIndexRegistry s_registry;
    return s_registry;
}

TwSearchIndexRegistry::TwSearchIndexRegistry() {
    m_resultFields[u"f"] = fileFields({u"file", u"size", u"tmod", u"parent", u"objtyp", u"snip", u"props"});
    m_resultFields[u"u"] = userFields({u"emails", u"lnam", u"fnam", u"nnam", u"cre", u"loc"});
    m_highlightFields[u"f"] =
        fileFields({u"text", u"props.capt", u"props.authorig", u"props.authlast", u"props.title", u"props.company",
                    u"props.descr", u"props.keyw", u"props.subj", u"props.mfrom", u"props.mto", u"props.mcc",
                    u"props.mbcc"});
    m_highlightFields[u"u"] = FieldList();
    m_snippetSourceFields[u"f"] = fileIndexField(u"text");
    m_snippetFields[u"f"] = fileIndexField(u"snip");
}

const TwSearchIndexRegistry::FieldList& TwSearchIndexRegistry::getResultFields(const TwString& indexType) const {
    return lookup(m_resultFields, indexType, emptyList());
}

const TwSearchIndexRegistry::FieldList& TwSearchIndexRegistry::getHighlightFields(const TwString& indexType) const {
    return lookup(m_highlightFields, indexType, emptyList());
}

const TwSearchField& TwSearchIndexRegistry::getSnippetSourceField(const TwString& indexType) const {
    return lookup(m_snippetSourceFields, indexType, noField());
}

const TwSearchField& TwSearchIndexRegistry::getSnippetField(const TwString& indexType) const {
    return lookup(m_snippetFields, indexType, noField());
}
