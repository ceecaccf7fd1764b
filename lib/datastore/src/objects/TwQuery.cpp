#include "TwQuery.h"

#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.query");

namespace {

const TwObjectFactoryT<TwQuery> s_queryFactory(typeid(TwQuery), u"TwQuery", u"TwObject");
const TwObjectFactoryT<TwQuery::TestSpec> s_specFactory(typeid(TwQuery::TestSpec), u"TwQuery::TestSpec",
                                                        u"TwObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
// Records of this type (or a derived one) carry a path that must lie under the query's.
const char16_t* const kObjectType = u"TwDatastoreObject";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Test specifications

TwQuery::TestSpec::TestSpec() = default;

TwQuery::TestSpec::TestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, int32_t resmax,
                            int32_t resfirst)
    : m_type(type), m_testOp(std::move(testOp)), m_resmax(resmax), m_resfirst(resfirst) {}

TwQuery::TestSpec::TestSpec(const TestSpec& other) : TwObject() { *this = other; }

TwQuery::TestSpec& TwQuery::TestSpec::operator=(const TestSpec& other) {
    if (this == &other)
        return *this;
    // Through the record, so that the operator is a new object of the same type.
    TwRecord record;
    const_cast<TestSpec&>(other).save(record);
    load(record);
    return *this;
}

TwQuery::TestSpec::~TestSpec() = default;

void TwQuery::TestSpec::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    TwString typeText = m_type.getTypePathText();
    ex.exchange("type", typeText, kKeep);
    if (ex.isLoading())
        m_type.setTypePath(typeText);
    ex.exchange("testop", m_testOp, kKeep);
    ex.exchange("resmax", m_resmax, kKeep);
    ex.exchange("resfirst", m_resfirst, kKeep);
    if (!ex.isLoading()) {
        if (m_memberSpec)
            ex.exchange("member_spec", m_memberSpec, kKeep);
    } else {
        // A missing or unreadable entry leaves the specification without membership spec.
        try {
            ex.getRecord().get("member_spec", m_memberSpec);
        } catch (const TwException&) {
            m_memberSpec.reset();
        }
    }
    ex.exchangeWithDefault("order_by_fld", m_orderByField, std::string(), kKeep);
    ex.exchangeWithDefault("order_ascend", m_orderAscending, true, kKeep);
}

bool TwQuery::TestSpec::testRecord(const TwRecord& record) const {
    const bool isA = record.getObjectType().isA(m_type);
    if (!isA) {
        TW_LOG_DEBUG3(s_log, "testRecord: incorrect otype");
        return false;
    }
    if (dynamic_cast<const TwRecursiveChildSpec*>(m_memberSpec.get())) {
        TW_LOG_ERROR(s_log, "recursive membership tester not provided for query with recursive child spec");
        TW_THROW(s_log, TwQueryException(u"recursive membership tester not provided for query with recursive child spec"));
    }
    if (const auto* child = dynamic_cast<const TwChildSpec*>(m_memberSpec.get())) {
        if (!child->testRecord(record)) {
            TW_LOG_DEBUG3(s_log, "testRecord: failed childspec");
            return false;
        }
    }
    if (m_testOp && !m_testOp->test(record)) {
        TW_LOG_DEBUG3(s_log, "testRecord: failed test op");
        return false;
    }
    TW_LOG_DEBUG3(s_log, "testRecord(): spec otype " << m_type.getTypePathText() << ", record otype "
                                                     << record.getObjectType().getTypePathText()
                                                     << ", record otype is subtype of spec otype: " << int(isA));
    return true;
}

// ---------------------------------------------------------------------------------------------
// The query

TwQuery::TwQuery() = default;

TwQuery::TwQuery(const TwPath& path, int64_t chidMin) : m_notifyMask(0), m_chidMin(chidMin), m_path(path) {}

TwQuery::TwQuery(const TwQuery& other) : TwObject() {
    TwRecord record;
    const_cast<TwQuery&>(other).save(record);
    load(record);
}

TwQuery::~TwQuery() = default;

void TwQuery::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    int32_t mask = static_cast<int32_t>(m_notifyMask);
    ex.exchange("notify_mask", mask, kKeep);
    m_notifyMask = static_cast<uint32_t>(mask);
    ex.exchange("chid_min", m_chidMin, kKeep);
    ex.exchange("ignore_chid_min", m_ignoreChidMin, kKeep);
    ex.exchange("test_specs", m_testSpecs, kKeep);
    ex.exchange("path", m_path, kKeep);
    ex.exchange("id", m_id, kKeep);
    ex.exchangeWithDefault("name", m_name, TwString(), kKeep);
    ex.exchangeWithDefault("hints", m_hints, TwString(), kKeep);
    ex.exchangeWithDefault("max_res", m_maxResults, 0u, kKeep);
}

void TwQuery::addTestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, const std::string& orderByField,
                          bool ascending, int32_t resmax, int32_t resfirst) {
    addTestSpec(type, std::move(testOp), nullptr, orderByField, ascending, resmax, resfirst);
}

void TwQuery::addTestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp,
                          std::unique_ptr<TwMembershipSpec> memberSpec, const std::string& orderByField, bool ascending,
                          int32_t resmax, int32_t resfirst) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!type.isA(u"TwObject"))
        TW_THROW(s_log, TwQueryException(u"Cannot query on type that are not TwObjects."));
    TestSpec spec(type, std::move(testOp), resmax, resfirst);
    spec.setMemberSpec(std::move(memberSpec));
    spec.setOrder(orderByField, ascending);
    m_testSpecs.push_back(std::move(spec));
}

void TwQuery::addTest(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, int32_t resmax, int32_t resfirst) {
    addTestSpec(type, std::move(testOp), std::string(), true, resmax, resfirst);
}

TwPath TwQuery::getPath() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_path;
}

void TwQuery::setPath(const TwPath& path) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_path = path;
}

uint32_t TwQuery::getNotifyMask() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_notifyMask;
}

void TwQuery::setNotifyMask(uint32_t mask) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_notifyMask = mask;
}

int64_t TwQuery::getChidMin() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_chidMin;
}

bool TwQuery::getIgnoreChidMin() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_ignoreChidMin;
}

void TwQuery::setChidMin(int64_t chidMin, bool ignore) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_chidMin = chidMin;
    m_ignoreChidMin = ignore;
}

int32_t TwQuery::getId() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_id;
}

void TwQuery::setId(int32_t id) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_id = id;
}

// ---------------------------------------------------------------------------------------------
// Record matching

bool TwQuery::isLifeStateSelected(const TwRecord& record, bool asChange) const {
    bool deleted = false;
    if (record.get("d", deleted) != 0)
        deleted = false;
    const uint32_t mask = getNotifyMask();
    if (!deleted)
        return (mask & (NOTIFY_LIVE | NOTIFY_LIVE_ONLY | NOTIFY_FAIL_TEST_SPEC)) != 0;
    return (mask & (asChange ? NOTIFY_DELETED_CHANGE : NOTIFY_DELETED_EXECUTE)) != 0;
}

bool TwQuery::testRecord(const TwRecord& record, ResultCounters* counters, bool asChange) const {
    // One hold of the lock for the query's own stages (a database tests every row this way).
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!isLifeStateSelected(record, asChange)) {
        TW_LOG_DEBUG2(s_log, "testRecord(): non-valid life state or non-valid changeid: fail, record " << record);
        return false;
    }
    if (!m_ignoreChidMin) {
        bool found = false;
        const int64_t chid = TwDatastoreObject::chidOf(record, &found);
        if (found && chid < m_chidMin)
            return false;
    }
    if (record.getObjectType().isA(kObjectType)) {
        // Read as a plain path: a missing or mistyped "p" stays empty and is refused.
        TwPath path;
        record.get("p", path);
        if (!m_path.isAncestorOf(path)) {
            TW_LOG_DEBUG2(s_log, "testRecord(): record path " << path << " is not under query path " << m_path);
            return false;
        }
    } else {
        TW_LOG_DEBUG1(s_log, "testRecord(): Can't test record " << record << " is under query path " << m_path
                                                                << " because is is not a TwDatastoreObject");
    }
    return matchTestSpecs(record, counters);
}

bool TwQuery::matchTestSpecs(const TwRecord& record, ResultCounters* counters) const {
    if (m_testSpecs.empty()) {
        TW_LOG_DEBUG2(s_log, "matchTestSpecs(): no test specs: pass, record " << record);
        return true;
    }
    for (size_t i = 0; i < m_testSpecs.size(); ++i) {
        const TestSpec& spec = m_testSpecs[i];
        if (spec.testRecord(record)) {
            if (!counters)
                return true;
            if (counters->size() <= i)
                counters->resize(m_testSpecs.size(), 0);
            const int64_t n = (*counters)[i];
            const int64_t first = spec.getResFirst();
            const int64_t max = spec.getResMax();
            ++(*counters)[i];
            if (n >= first && (max == -1 || n < first + max))
                return true;
        }
        TW_LOG_DEBUG3(s_log, "matchTestSpecs(): a test spec failed " << static_cast<const TwObject*>(&spec));
    }
    TW_LOG_DEBUG2(s_log, "matchTestSpecs(): no test specs pass: fail, record " << record);
    return false;
}

void TwQuery::initResultCounters(ResultCounters& counters) const { counters.assign(m_testSpecs.size(), 0); }

bool TwQuery::maxResultsReached(const ResultCounters& counters) const {
    uint64_t sum = 0;
    for (uint32_t c : counters)
        sum += c;
    return sum >= m_maxResults;
}

bool TwQuery::resultsComplete(const ResultCounters& counters) const {
    if (m_testSpecs.empty())
        return false;
    if (m_maxResults != 0 && maxResultsReached(counters))
        return true;
    for (size_t i = 0; i < m_testSpecs.size(); ++i) {
        const TestSpec& spec = m_testSpecs[i];
        if (spec.getResMax() == -1)
            return false;
        const int64_t counter = i < counters.size() ? counters[i] : 0;
        if (counter < int64_t(spec.getResFirst()) + spec.getResMax())
            return false;
    }
    return true;
}
