#include "TwSearchResult.h"

#include <locale>
#include <sstream>

#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwSearchResult> s_resultFactory(typeid(TwSearchResult), u"TwSearchResult", u"TwObject");
const TwObjectFactoryT<TwSearchResult::Document> s_documentFactory(typeid(TwSearchResult::Document),
                                                                   u"TwSearchResult::Document", u"TwObject");
const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
}  // namespace

std::string formatFloatText(float value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

float parseFloatText(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    float value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

TwSearchResult::Document::Document() : m_score("0.0") {}

TwSearchResult::Document::Document(float score, const TwDsId& dsid, const TwString& file, int64_t size, int64_t mtime,
                                   const TwDsId& parent, const TwObjectType& objectType, const TwString& snippet,
                                   const Highlights& highlights, const Props& props)
    : m_score(formatFloatText(score)),
      m_dsid(dsid),
      m_file(file),
      m_size(size),
      m_mtime(mtime),
      m_parent(parent),
      m_objectType(objectType),
      m_snippet(snippet),
      m_highlights(highlights),
      m_props(props) {}

TwSearchResult::Document::~Document() = default;

void TwSearchResult::Document::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("score", m_score, kKeep);
    ex.exchange("dsid", m_dsid, kKeep);
    ex.exchange("file", m_file, kKeep);
    ex.exchange("size", m_size, kKeep);
    ex.exchange("mtime", m_mtime, kKeep);
    ex.exchange("parent", m_parent, kKeep);
    // The type travels as its name; read back, the text is taken as a dotted type path.
    TwString typeText = m_objectType.getTypeName();
    ex.exchange("otype", typeText, kKeep);
    if (ex.isLoading())
        m_objectType.setTypePath(typeText);
    ex.exchange("snip", m_snippet, kKeep);
    ex.exchangeWithDefault("hilite", m_highlights, Highlights(), kKeep);
    ex.exchange("props", m_props, kKeep);
}

const TwString& TwSearchResult::Document::getProp(const TwString& name) const {
    static const TwString s_empty;
    const auto it = m_props.find(name);
    return it == m_props.end() ? s_empty : it->second;
}

TwSearchResult::TwSearchResult(int32_t id) : m_id(id) {}

TwSearchResult::~TwSearchResult() = default;

void TwSearchResult::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("more", m_mayHaveMore, kKeep);
    ex.exchange("docs", m_documents, kKeep);
    ex.exchange("err", m_error, kKeep);
    ex.exchange("id", m_id, kKeep);
}
