#include "TwSearchElasticSearchResultHandler.h"

#include <picojson.h>

#include <cctype>
#include <shared_mutex>

#include "TwAcl.h"
#include "TwDatastoreObject.h"
#include "TwDbLockGuard.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwMembershipCache.h"
#include "TwRecord.h"
#include "TwSearchMembershipFilterCache.h"
#include "TwSearchQuerySpec.h"
#include "TwSearchResultListener.h"
#include "TwSearchUserQuery.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "datastore.search.result_handler");
TW_LOG_CATEGORY(s_userLog, "datastore.search.user.result_handler");
TW_LOG_CATEGORY(s_parserLog, "datastore.search.es_result_parser");

namespace {
const int32_t kMaxDepth = 100;

// The parsed answer, or the error text of one that cannot be read.
bool parseAnswer(const std::string* body, picojson::value& answer, TwString& error) {
    if (!body || body->empty()) {
        error = u"empty search result";
        TW_LOG_DEBUG1(s_parserLog, error);
        return false;
    }
    std::string parseError;
    const char* end = body->data() + body->size();
    const char* rest = picojson::parse(answer, body->data(), end, &parseError);
    while (parseError.empty() && rest != end && std::isspace(static_cast<unsigned char>(*rest)))
        ++rest;
    if (parseError.empty() && rest != end)
        parseError = "trailing text after the JSON value";
    if (!parseError.empty()) {
        error = fromUtf8(parseError + " [" + *body + "]");
        TW_LOG_ERROR(s_parserLog, error);
        return false;
    }
    if (answer.is<picojson::object>() && answer.contains("error")) {
        error = fromUtf8(answer.get("error").to_str());
        TW_LOG_ERROR(s_parserLog, "Search error: " << error);
        return false;
    }
    if (!answer.is<picojson::object>() || !answer.contains("hits")) {
        error = fromUtf8(*body);
        TW_LOG_ERROR(s_parserLog, "Search error: " << error);
        return false;
    }
    const picojson::value& hits = answer.get("hits");
    if (!hits.is<picojson::object>() || !hits.contains("hits")) {
        error = fromUtf8("result element has not 'hits' section. " + hits.serialize());
    } else if (!hits.get("hits").is<picojson::array>()) {
        error = fromUtf8("result element 'hits' is not an array. " + hits.get("hits").serialize());
    }
    if (!error.empty()) {
        TW_LOG_ERROR(s_parserLog, "Search error: " << error);
        return false;
    }
    return true;
}

int32_t totalOf(const picojson::value& answer) {
    const picojson::value& hits = answer.get("hits");
    return hits.contains("total") && hits.get("total").is<double>()
               ? static_cast<int32_t>(hits.get("total").get<double>())
               : 0;
}

double numberOf(const picojson::value& object, const char* name) {
    return object.contains(name) && object.get(name).is<double>() ? object.get(name).get<double>() : 0;
}

TwString textOf(const picojson::value& object, const char* name) {
    return object.contains(name) ? fromUtf8(object.get(name).to_str()) : TwString();
}

// The hits of the page, each with the document id and score it reads; a hit whose id does not
// conform is logged and skipped.
template <class Add>
void eachHit(const picojson::value& answer, TwLogCategory* log, Add add) {
    for (const picojson::value& hit : answer.get("hits").get("hits").get<picojson::array>()) {
        const std::string id = hit.contains("_id") ? hit.get("_id").to_str() : std::string();
        const TwDsId dsid = docIdToDsId(id);
        if (dsid.getText().empty()) {
            TW_LOG_ERROR(log, "Search response docId does not conform with our convention '" << fromUtf8(id) << "'");
            continue;
        }
        add(hit, dsid, static_cast<float>(numberOf(hit, "_score")));
    }
}

// A hit that does not read as the convention says; the hits before it stay in the result.
struct ParseError {
    TwString message;
};

// The property fields of a hit's "props", by their names without "props.", as texts: strings as
// they stand, integers truncated to their width, dates to 64 bits.
TwSearchResult::Document::Props propsOf(const picojson::value& fields) {
    static const char16_t* const kProps[] = {
        u"props.capt",   u"props.imgw",   u"props.imgh",     u"props.ort",      u"props.tdig",   u"props.msec",
        u"props.extim",  u"props.exbias", u"props.exmod",    u"props.exprog",   u"props.fnum",   u"props.iso",
        u"props.metmod", u"props.light",  u"props.flash",    u"props.focal",    u"props.sens",   u"props.whbal",
        u"props.camak",  u"props.camdl",  u"props.artist",   u"props.cpyrit",   u"props.tcre",   u"props.authorig",
        u"props.authlast", u"props.title", u"props.company", u"props.descr",    u"props.keyw",   u"props.subj",
        u"props.mfrom",  u"props.mto",    u"props.mcc",      u"props.mbcc",
    };
    TwSearchResult::Document::Props props;
    if (!fields.contains("props") || !fields.get("props").is<picojson::object>())
        return props;
    const picojson::value& values = fields.get("props");
    for (const char16_t* name : kProps) {
        const TwSearchField& field = fileIndexField(name);
        const std::string member = toUtf8(field.getName()).substr(6);
        if (!values.contains(member))
            continue;
        const picojson::value& value = values.get(member);
        const double number = value.is<double>() ? value.get<double>() : 0;
        if (field.isString())
            props[field.getName()] = fromUtf8(value.to_str());
        else if (field.getType() == SFT_DATE || (field.isInteger() && field.intBits() == 64))
            props[field.getName()] = fromUtf8(std::to_string(static_cast<int64_t>(number)));
        else if (field.isInteger())
            props[field.getName()] = fromUtf8(std::to_string(static_cast<int32_t>(number)));
        else
            TW_LOG_ERROR(s_log, "Property field is neither text nor numeric '" << field.getName() << "'");
    }
    return props;
}

// The hit's highlighted fragments by field; a field without fragments is left out.
TwSearchResult::Document::Highlights highlightsOf(const picojson::value& hit) {
    TwSearchResult::Document::Highlights highlights;
    if (!hit.contains("highlight"))
        return highlights;
    const picojson::value& all = hit.get("highlight");
    if (!all.is<picojson::object>())
        throw ParseError{fromUtf8("result element 'highlight' is not a map. " + all.serialize())};
    for (const auto& entry : all.get<picojson::object>()) {
        if (!entry.second.is<picojson::array>())
            throw ParseError{fromUtf8("result element 'highlight." + entry.first + "' is not an array. " +
                                      all.serialize())};
        std::vector<TwString> fragments;
        for (const picojson::value& fragment : entry.second.get<picojson::array>())
            fragments.push_back(fromUtf8(fragment.to_str()));
        if (!fragments.empty())
            highlights[fromUtf8(entry.first)] = std::move(fragments);
    }
    return highlights;
}

bool anyRecursive(const std::vector<TwMembershipSpec>& specs) {
    for (const TwMembershipSpec& spec : specs)
        if (spec.isRecursive())
            return true;
    return false;
}
}  // namespace

TwString exchangeErrorText(int32_t code, const std::string* body) {
    TwString text = u"HTTP error code:" + fromUtf8(std::to_string(code));
    if (!body || body->empty())
        return text;
    picojson::value answer;
    std::string error;
    const char* end = body->data() + body->size();
    const char* rest = picojson::parse(answer, body->data(), end, &error);
    while (error.empty() && rest != end && std::isspace(static_cast<unsigned char>(*rest)))
        ++rest;
    if (error.empty() && rest == end && answer.is<picojson::object>() && answer.contains("error"))
        return text + u" Error in response: " + fromUtf8(answer.get("error").to_str());
    return text + u" body:[" + fromUtf8(*body) + u"]";
}

TwDsId docIdToDsId(const std::string& docId) {
    const TwString id = fromUtf8(docId);
    const size_t dash = id.find(u'-');
    if (dash == TwString::npos)
        return TwDsId();
    return TwDsId(u"/tw/" + id.substr(0, dash) + u"/" + id.substr(dash + 1));
}

void fillSearchResult(TwSearchResult& result, uint32_t pageOffset, const std::string* body) {
    picojson::value answer;
    TwString error;
    if (!parseAnswer(body, answer, error)) {
        result.setError(error);
        TW_LOG_ERROR(s_log, "Search error: " << error);
        return;
    }
    try {
        eachHit(answer, s_log, [&](const picojson::value& hit, const TwDsId& dsid, float score) {
            static const picojson::value s_none{picojson::object()};
            const picojson::value& fields = hit.contains("fields") ? hit.get("fields") : s_none;
            if (!fields.is<picojson::object>())
                throw ParseError{fromUtf8("result element 'hits.hits' is not a map. " + fields.serialize())};
            TwObjectType type;
            type.setTypePath(textOf(fields, "objtyp"));
            result.addDocument(TwSearchResult::Document(
                score, dsid, textOf(fields, "file"), static_cast<int64_t>(numberOf(fields, "size")),
                static_cast<int64_t>(numberOf(fields, "tmod")), TwDsId(textOf(fields, "parent")), type,
                textOf(fields, "snip"), highlightsOf(hit), propsOf(fields)));
        });
    } catch (const ParseError& failure) {
        TW_LOG_ERROR(s_parserLog, "Search error: " << failure.message);
        result.setError(failure.message);
        TW_LOG_ERROR(s_log, "Search error: " << failure.message);
        return;
    }
    result.setMayHaveMore(pageOffset + static_cast<uint32_t>(result.getDocuments().size()) <
                          static_cast<uint32_t>(totalOf(answer)));
}

void fillSearchUserResult(TwSearchUserResult& result, uint32_t pageOffset, const std::string* body) {
    picojson::value answer;
    TwString error;
    if (!parseAnswer(body, answer, error)) {
        result.setError(error);
        TW_LOG_ERROR(s_userLog, "Search error: " << error);
        return;
    }
    eachHit(answer, s_userLog, [&](const picojson::value&, const TwDsId& dsid, float score) {
        result.getUsers().emplace_back(score, dsid);
    });
    result.setMore(pageOffset + static_cast<uint32_t>(result.getUserCount()) <
                   static_cast<uint32_t>(totalOf(answer)));
}

// ----- the answer

void TwSearchResponseSlot::responseReceived(int32_t requestId, uint32_t pageOffset, int32_t resultCode,
                                            std::unique_ptr<std::string> body) {
    TwLogCategory* log = std::string(m_kind) == "user" ? s_userLog : s_log;
    if (log->getEffectiveLevel() >= TW_LEVEL_DEBUG3)
        TW_LOG_DEBUG3(log, "switching to result handling thread. id=" << requestId << " code=" << resultCode
                                                                      << " this:" << reinterpret_cast<uintptr_t>(this)
                                                                      << " result(snip):"
                                                                      << fromUtf8(body ? body->substr(0, 400) : ""));
    m_requestId = requestId;
    m_pageOffset = pageOffset;
    m_resultCode = resultCode;
    m_body = std::move(body);
    m_latch.countDown();
}

bool TwSearchResponseSlot::waitResponse(int64_t timeoutMs) {
    if (timeoutMs == 0) {
        m_latch.wait();
        return true;
    }
    const TwTimeValue now = TwTimeValue::now();
    if (m_latch.timedWait(TwTimeValue::fromMillis(now.sec * 1000 + now.usec / 1000 + timeoutMs)))
        return true;
    TW_LOG_ERROR(std::string(m_kind) == "user" ? s_userLog : s_log,
                 "no search answer within " << timeoutMs << " msec; nothing delivered. this:"
                                            << reinterpret_cast<uintptr_t>(this));
    return false;
}

template <class R>
std::unique_ptr<R> TwSearchResponseSlot::resultOfAnswer(TwLogCategory* log, void (*fill)(R&, uint32_t,
                                                                                           const std::string*)) {
    auto result = std::make_unique<R>(m_requestId);
    if (m_resultCode == 0) {
        fill(*result, m_pageOffset, m_body.get());
        return result;
    }
    result->setError(exchangeErrorText(m_resultCode, m_body.get()));
    TW_LOG_ERROR(log, "result code:" << m_resultCode << " " << result->getError() << " id:"
                                     << static_cast<uint32_t>(m_requestId) << " this:"
                                     << reinterpret_cast<uintptr_t>(this));
    return result;
}

// ----- file and folder handler

TwSearchElasticSearchResultHandler::TwSearchElasticSearchResultHandler(
    TwLocalVolume& volume, const TwAuthToken& token, int32_t targetBucket,
    const std::vector<TwMembershipSpec>& include, const std::vector<TwMembershipSpec>& exclude,
    TwSearchMembershipFilterCache& cache, std::unique_ptr<TwMembershipLookup> lookup,
    std::weak_ptr<TwSearchResultListener> listener, uint64_t issueTag)
    : TwSearchResponseSlot("file"),
      m_volume(volume),
      m_token(token),
      m_targetBucket(targetBucket),
      m_include(include),
      m_exclude(exclude),
      m_filter(cache.acquire(token.getUserId(), targetBucket, include, exclude)),
      m_lookup(std::move(lookup)),
      m_recursiveInclude(anyRecursive(include)),
      m_recursiveExclude(anyRecursive(exclude)),
      m_listener(std::move(listener)),
      m_issueTag(issueTag) {}

TwSearchElasticSearchResultHandler::~TwSearchElasticSearchResultHandler() = default;

void TwSearchElasticSearchResultHandler::handleResponse(int64_t timeoutMs) {
    if (!waitResponse(timeoutMs))
        return;
    std::unique_ptr<TwSearchResult> result = resultOfAnswer<TwSearchResult>(s_log, fillSearchResult);
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    TW_LOG_DEBUG3(s_log, "result obj. id=" << m_requestId << " code=" << m_resultCode << " success:"
                                           << result->succeeded() << " # docs:" << result->getDocuments().size()
                                           << " err:" << result->getError() << " this:" << self);
    if (!result->getDocuments().empty()) {
        filterResult(*result);
        TW_LOG_DEBUG3(s_log, "after filter. id=" << m_requestId << " success:" << result->succeeded() << " # docs:"
                                                 << result->getDocuments().size() << " err:" << result->getError()
                                                 << " this:" << self);
        if (!result->getDocuments().empty())
            TW_LOG_DEBUG3(s_log, " doc[0]:" << result->getDocuments().front().getDsId().getText() << " "
                                            << result->getDocuments().front().getFile());
    }
    if (std::shared_ptr<TwSearchResultListener> listener = m_listener.lock())
        listener->postResult(std::move(result), m_issueTag);
}

bool TwSearchElasticSearchResultHandler::loadAcl() {
    TwDbLockGuard dbLock(m_volume.getDatabase(), m_volume.getDbLock(), false, 0);
    std::shared_lock<TwRwThreadMutex> volumeLock(m_volume.getVolumeLock());
    return m_volume.loadUserAcl(m_token, m_targetBucket, m_acl);
}

void TwSearchElasticSearchResultHandler::filterResult(TwSearchResult& result) {
    if (result.getDocuments().empty())
        return;
    if (TwLocalVolume::isSuperUser(m_token) || static_cast<int32_t>(m_token.getUserId()) == m_targetBucket) {
        m_acl.reset();
    } else if (!loadAcl()) {
        result.getDocuments().clear();
        result.setError(u"Could not obtain ACL from datastore.");
        return;
    }
    std::vector<TwSearchResult::Document> kept;
    for (const TwSearchResult::Document& document : result.getDocuments()) {
        int status = 0;
        const Decision decision = decide(document.getDsId(), status);
        if (decision == FAIL) {
            result.getDocuments().clear();
            result.setError(u"Error reading document data from datastore. volume status=" +
                            fromUtf8(std::to_string(status)));
            return;
        }
        if (decision == KEEP)
            kept.push_back(document);
    }
    result.getDocuments() = std::move(kept);
}

TwSearchElasticSearchResultHandler::Decision TwSearchElasticSearchResultHandler::decide(const TwDsId& dsid,
                                                                                         int& failedStatus) {
    std::unique_ptr<TwRecord> record;
    const int status = m_volume.getRecordWithAclPeer(m_token, dsid, m_acl.get(), record);
    if (status == 1 || status == 2)
        return DROP;
    if (status != 0) {
        failedStatus = status;
        return FAIL;
    }
    if (m_include.empty() && m_exclude.empty())
        return KEEP;
    for (const TwMembershipSpec& spec : m_exclude)
        if (!spec.getVectorId().getText().empty() && spec.getVectorId() == dsid)
            return DROP;
    for (const TwMembershipSpec& spec : m_include)
        if (!spec.getVectorId().getText().empty() && spec.getVectorId() == dsid)
            return KEEP;
    TwDatastoreObject::Memberships memberships;
    TwDatastoreObject::membershipsOf(*record, memberships);
    bool included = false;
    for (const auto& entry : memberships) {
        if (entry.second.isRemoved())
            continue;
        const Status s = evaluate(entry.second, 0);
        if (s == EXCLUDE)
            return DROP;
        included = included || s == INCLUDE;
    }
    return included || m_include.empty() ? KEEP : DROP;
}

bool TwSearchElasticSearchResultHandler::matches(const std::vector<TwMembershipSpec>& specs, const TwDsId& owner,
                                                 const TwString& name, bool deep) {
    for (const TwMembershipSpec& spec : specs) {
        if (deep && !spec.isRecursive())
            continue;
        if (!spec.getVectorId().getText().empty() && spec.getVectorId() != owner)
            continue;
        if (!spec.getVectorName().empty() && spec.getVectorName() != name)
            continue;
        return true;
    }
    return false;
}

TwSearchElasticSearchResultHandler::Status TwSearchElasticSearchResultHandler::evaluate(
    const TwRefVectorMembership& membership, int32_t depth) {
    if (depth > kMaxDepth)
        return EXCLUDE;
    const TwDsId owner(membership.getVectorPath());
    const bool deep = depth > 0;
    const TwSearchMembershipFilterHandle::Answer answer =
        deep ? m_filter->check(owner) : TwSearchMembershipFilterHandle::UNDECIDED;
    Status status = UNDECIDED;
    if (answer == TwSearchMembershipFilterHandle::EXCLUDE) {
        status = EXCLUDE;
    } else if (matches(m_exclude, owner, membership.getVectorName(), deep)) {
        status = EXCLUDE;
        if (deep)
            m_filter->commitExcluded();
    } else if (answer == TwSearchMembershipFilterHandle::INCLUDE) {
        status = INCLUDE;
    } else if (matches(m_include, owner, membership.getVectorName(), deep)) {
        status = INCLUDE;
        if (deep)
            m_filter->commitIncluded();
    }
    if (status == EXCLUDE || (status == INCLUDE && !m_recursiveExclude)) {
        if (deep)
            m_filter->pop();
        return status;
    }
    if (m_recursiveInclude || m_recursiveExclude) {
        const TwMembershipListPtr above = m_lookup->getMemberships(owner);
        for (const TwRefVectorMembership& next : *above) {
            if (next.isRemoved())
                continue;
            const Status s = evaluate(next, depth + 1);
            if (s == INCLUDE) {
                status = INCLUDE;
            } else if (s == EXCLUDE) {
                status = EXCLUDE;
                break;
            }
        }
    } else {
        status = UNDECIDED;
    }
    if (deep)
        m_filter->pop();
    return status;
}

// ----- user handler

TwSearchElasticSearchUserResultHandler::TwSearchElasticSearchUserResultHandler(
    std::weak_ptr<TwSearchUserResultListener> listener, uint64_t issueTag)
    : TwSearchResponseSlot("user"), m_listener(std::move(listener)), m_issueTag(issueTag) {}

TwSearchElasticSearchUserResultHandler::~TwSearchElasticSearchUserResultHandler() = default;

void TwSearchElasticSearchUserResultHandler::handleResponse(int64_t timeoutMs) {
    if (!waitResponse(timeoutMs))
        return;
    std::unique_ptr<TwSearchUserResult> result = resultOfAnswer<TwSearchUserResult>(s_userLog, fillSearchUserResult);
    TW_LOG_DEBUG3(s_userLog, "result obj. id=" << m_requestId << " code=" << m_resultCode << " success:"
                                               << result->succeeded() << " # users:" << result->getUserCount()
                                               << " err:" << result->getError()
                                               << " this:" << reinterpret_cast<uintptr_t>(this));
    if (result->getUserCount() > 0)
        TW_LOG_DEBUG3(s_userLog, " user[0]:" << result->getUsers().front().getUserId().getText());
    if (std::shared_ptr<TwSearchUserResultListener> listener = m_listener.lock())
        listener->postResult(std::move(result), m_issueTag);
}
