#include "TwSearchQueryData.h"

#include "TwAuthToken.h"
#include "TwLog.h"
#include "TwRecordExchange.h"
#include "TwSearchResult.h"

namespace {
const TwObjectFactoryT<TwSearchQueryData> s_dataFactory(typeid(TwSearchQueryData), u"TwSearchQueryData", u"TwObject");
const TwObjectFactoryT<TwSearchQuerySortSpec> s_sortFactory(typeid(TwSearchQuerySortSpec), u"TwSearchQuerySortSpec",
                                                            u"TwObject");
const TwObjectFactoryT<TwSearchQuerySortSpec::SortElement> s_sortElementFactory(
    typeid(TwSearchQuerySortSpec::SortElement), u"TwSearchQuerySortSpec::SortElement", u"TwObject");
const TwObjectFactoryT<TwSearchUserResult> s_userResultFactory(typeid(TwSearchUserResult), u"TwSearchUserResult",
                                                               u"TwObject");
const TwObjectFactoryT<TwSearchUserResult::User> s_userFactory(typeid(TwSearchUserResult::User),
                                                               u"TwSearchUserResult::User", u"TwObject");
const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

// An owned spec of the record: null when the field is missing, names no spec of the kind or
// does not load.
template <class T>
void loadSpec(const TwRecord& record, const char* name, std::unique_ptr<T>& out) {
    out.reset();
    try {
        if (record.get(name, out) != 0)
            out.reset();
    } catch (const TwException&) {
        out.reset();
    }
}
}  // namespace

// ----- sort

TwSearchQuerySortSpec::SortElement::~SortElement() = default;

void TwSearchQuerySortSpec::SortElement::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("field", m_field, kKeep);
    ex.exchange("order", m_order, kKeep);
}

TwSearchQuerySortSpec::~TwSearchQuerySortSpec() = default;

void TwSearchQuerySortSpec::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("specs", m_specs, kKeep);
}

void TwSearchQuerySortSpec::addSort(const TwSearchField& field, int32_t order) {
    const TwString current = indexType();
    const TwString& name = field.getName();
    if (name.empty())
        throw TwSearchQueryException(u"invalid field (empty)");
    if (!current.empty() && !field.getIndexTypeName().empty() && field.getIndexTypeName() != current)
        throw TwSearchQueryException(u"inconsistent sort field index type: " + current + u" " + name);
    if (field.isMissing() && field.getType() != SFT_INTEGER && field.getType() != SFT_DATE)
        throw TwSearchQueryException(u"only numeric field can be used for missing field: " + current + u" " + name);
    const bool orderFits = field.isMissing() ? (order == SORT_MISSING_FIRST || order == SORT_MISSING_LAST)
                                             : (order == SORT_ASC || order == SORT_DESC);
    if (!orderFits)
        throw TwSearchQueryException(u"invalid sort order: " + name);
    if (field.getType() == SFT_NGRAM || field.isMultiTerm())
        throw TwSearchQueryException(u"field is not sortable: " + name);
    m_specs.emplace_back(field, order);
}

bool TwSearchQuerySortSpec::isValid() const {
    for (const SortElement& element : m_specs)
        if (element.getField().getName().empty())
            return false;
    return true;
}

TwString TwSearchQuerySortSpec::indexType() const {
    for (const SortElement& element : m_specs)
        if (!element.getField().getIndexTypeName().empty())
            return element.getField().getIndexTypeName();
    return TwString();
}

// ----- request

TwSearchQueryData::TwSearchQueryData(const TwSearchQueryData& other) : TwObject(other) { *this = other; }

TwSearchQueryData& TwSearchQueryData::operator=(const TwSearchQueryData& other) {
    if (this == &other)
        return *this;
    idxInfo = other.idxInfo;
    maxSnippets = other.maxSnippets;
    maxHighlightFragments = other.maxHighlightFragments;
    highlightFragmentSize = other.highlightFragmentSize;
    query = other.query ? other.query->clone() : nullptr;
    filter = other.filter ? other.filter->clone() : nullptr;
    workBucket = other.workBucket;
    includeSpecs = other.includeSpecs;
    excludeSpecs = other.excludeSpecs;
    sort = other.sort;
    pageSize = other.pageSize;
    pageOffset = other.pageOffset;
    id = other.id;
    return *this;
}

TwSearchQueryData::~TwSearchQueryData() = default;

void TwSearchQueryData::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchangeWithDefault("idxInfo", idxInfo, fileIndexInfo(), kKeep);
    ex.exchangeWithDefault("max_snip", maxSnippets, 0u, kKeep);
    ex.exchangeWithDefault("max_hlfs", maxHighlightFragments, 0u, kKeep);
    ex.exchangeWithDefault("hlf_size", highlightFragmentSize, 0u, kKeep);
    TwRecord& record = ex.getRecord();
    if (ex.isLoading()) {
        loadSpec(record, "query", query);
        loadSpec(record, "filter", filter);
    } else {
        if (query)
            record.set("query", query, kKeep);
        if (filter)
            record.set("filter", filter, kKeep);
    }
    ex.exchangeWithDefault("wrkbkt", workBucket, uint32_t(NO_BUCKET), kKeep);
    ex.exchangeWithDefault("in_memb_spec", includeSpecs, std::vector<TwMembershipSpec>(), kKeep);
    ex.exchange("ex_memb_spec", excludeSpecs, kKeep);
    ex.exchangeWithDefault("sort", sort, TwSearchQuerySortSpec(), kKeep);
    ex.exchangeWithDefault("psize", pageSize, uint32_t(DEFAULT_PAGE_SIZE), kKeep);
    ex.exchangeWithDefault("poffset", pageOffset, 0u, kKeep);
    ex.exchangeWithDefault("id", id, 0, kKeep);
    // The single include spec of older peers, created by its own type and kept as its base part.
    if (ex.isLoading() && includeSpecs.empty()) {
        std::unique_ptr<TwMembershipSpec> legacy;
        loadSpec(record, "memb_spec", legacy);
        if (legacy)
            includeSpecs.push_back(TwMembershipSpec(legacy->getVectorId(), legacy->getVectorName(),
                                                    legacy->isRecursive(), legacy->includesRemoved()));
    }
}

int32_t TwSearchQueryData::getWorkBucket(const TwAuthToken& token) const {
    for (const TwMembershipSpec& spec : includeSpecs) {
        if (spec.getVectorId().getText().empty())
            continue;
        const int32_t bucket = spec.getVectorId().getBucketId();
        if (bucket != -1)
            return bucket;
    }
    if (workBucket != NO_BUCKET)
        return static_cast<int32_t>(workBucket);
    return static_cast<int32_t>(token.getUserId());
}

void logSearchSpecs(TwLogCategory* log, const TwSearchQueryData& request) {
    if (log->getEffectiveLevel() < TW_LEVEL_DEBUG3)
        return;
    if (request.filter) {
        std::string filterJson;
        request.filter->writeJson(filterJson);
        TW_LOG_DEBUG3(log, " filter:" << filterJson);
    }
    for (const TwMembershipSpec& spec : request.includeSpecs)
        TW_LOG_DEBUG3(log, " include:" << spec.getVectorId().getText() << "@" << spec.getVectorName());
    for (const TwMembershipSpec& spec : request.excludeSpecs)
        TW_LOG_DEBUG3(log, " exclude:" << spec.getVectorId().getText() << "@" << spec.getVectorName());
}

// ----- user result

TwSearchUserResult::User::User() : m_score("0.0") {}

TwSearchUserResult::User::User(float score, const TwDsId& userId) : m_score(formatFloatText(score)), m_userId(userId) {}

TwSearchUserResult::User::~User() = default;

void TwSearchUserResult::User::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("score", m_score, kKeep);
    ex.exchange("userid", m_userId, kKeep);
}

float TwSearchUserResult::User::getScore() const { return parseFloatText(m_score); }

TwSearchUserResult::~TwSearchUserResult() = default;

void TwSearchUserResult::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("more", m_more, kKeep);
    ex.exchange("users", m_users, kKeep);
    ex.exchange("err", m_error, kKeep);
    ex.exchange("id", m_id, kKeep);
}
