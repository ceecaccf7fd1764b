#include "TwRefVector.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>

#include "TwDatastoreObject.h"
#include "TwLog.h"
#include "TwRecursiveMutex.h"
#include "TwRefVectorMembership.h"

TW_LOG_CATEGORY(s_log, "datastore.ref_vector");
// Throws are logged where the result set logs.
TW_LOG_CATEGORY(s_throwLog, "datastore.result_set");

namespace {

const uint32_t kTopRank = 0xFFFFFFFFu;
// Appends step by this much; a gap up to twice as wide is halved.
const uint32_t kRankStep = 1024;

[[noreturn]] void fail(const char* file, int line, const char16_t* message) {
    twThrow(s_throwLog, file, line, TwRefVectorException(message));
}
#define TW_RV_FAIL(message) fail(__FILE__, __LINE__, message)

using Guard = std::lock_guard<TwRecursiveMutex>;

// A text written only when a log line is written.
struct Lazy {
    std::function<void(std::ostream&)> write;
};
std::ostream& operator<<(std::ostream& os, const Lazy& text) {
    text.write(os);
    return os;
}

void dumpCosts(std::ostream& os, const std::vector<std::pair<int64_t, uint32_t>>& table) {
    os << "{ ";
    for (size_t i = 0; i < table.size(); ++i)
        os << i << ": (" << table[i].first << "," << table[i].second << ")" << ", ";
    os << "}";
}

}  // namespace

TwLogCategory* TwRefVector::logCategory() { return s_log; }

// ---------------------------------------------------------------------------------------------
// Binding and locking

TwRefVector::TwRefVector() = default;

TwRefVector::TwRefVector(TwDatastoreObject* owner, const TwString& vectorName)
    : m_binding(OWNER), m_owner(owner), m_vectorName(vectorName) {}

TwRefVector::TwRefVector(TwRefVectorHost* resultSet, const TwPath& ownerPath, const TwString& vectorName)
    : m_binding(RESULT_SET), m_vectorName(vectorName), m_resultSet(resultSet), m_ownerPath(ownerPath) {}

TwRefVector::~TwRefVector() = default;

TwRefVectorHost* TwRefVector::getResultSet() const {
    switch (m_binding) {
    case UNBOUND:
        return nullptr;
    case OWNER:
        if (m_resolved.load(std::memory_order_acquire))
            return m_resultSet;
        return m_owner ? m_owner->getResultSet() : nullptr;
    case RESULT_SET:
        return m_resultSet;
    }
    return nullptr;
}

TwRecursiveMutex& TwRefVector::getLock() const {
    if (m_binding == OWNER && !m_owner)
        TW_RV_FAIL(u"ref vector owner object is invalid");
    TwRefVectorHost* host = getResultSet();
    if (!host)
        TW_RV_FAIL(u"ref vector is not bound to a result set");
    return host->getLock();
}

void TwRefVector::bindLocked() const {
    if (m_resolved.load(std::memory_order_relaxed))
        return;
    if (m_binding == OWNER && !m_owner)
        TW_RV_FAIL(u"ref vector owner object is invalid");
    TwRefVectorHost* host = m_binding == OWNER ? m_owner->getResultSet() : m_resultSet;
    if (m_binding == UNBOUND || !host)
        TW_RV_FAIL(u"ref vector is not bound to a result set");
    TwPath ownerPath = m_binding == OWNER ? TwPath(m_owner->getPath()) : m_ownerPath;
    if (ownerPath.getText().empty())
        TW_RV_FAIL(u"ref vector owner path is invalid");
    m_state = host->getRefVectorState(ownerPath, m_vectorName);
    if (m_binding == OWNER) {
        // A result-set binding had both from its construction; the lock lookup reads them
        // without the lock.
        m_ownerPath = ownerPath;
        m_resultSet = host;
    }
    m_resolved.store(true, std::memory_order_release);
}

void TwRefVector::bind() {
    Guard g(getLock());
    bindLocked();
}

TwRefVector::Index& TwRefVector::index() const { return m_state->getMembers(); }

void TwRefVector::requireOpen() const {
    if (!m_state->isOpen())
        TW_RV_FAIL(u"ref vector is not opened");
}

void TwRefVector::open() {
    Guard g(getLock());
    bindLocked();
    if (m_state->isOpen())
        return;
    m_state->setOpen(true);
    for (int kind : {TwRefVectorHost::ABOUT_TO_CHANGE, TwRefVectorHost::CHANGED, TwRefVectorHost::CHANGE_DONE})
        m_resultSet->announceRefVector(*m_state, kind);
}

void TwRefVector::close() {
    TwRefVectorHost* host = getResultSet();
    if (!host)
        return;
    Guard g(host->getLock());
    bindLocked();
    m_state->setOpen(false);
}

bool TwRefVector::isOpen() const {
    TwRefVectorHost* host = getResultSet();
    if (!host)
        return false;
    Guard g(host->getLock());
    bindLocked();
    return m_state->isOpen();
}

// ---------------------------------------------------------------------------------------------
// Positions

TwRefVectorIterator TwRefVector::iteratorAt(Index::iterator it) const {
    if (it == index().end())
        return TwRefVectorIterator(this, true, TwRefVectorKey());
    return TwRefVectorIterator(this, false, it->first);
}

TwRefVector::Index::iterator TwRefVector::resolve(const TwRefVectorIterator& it) const {
    checkIterator(it);
    if (it.m_atEnd)
        return index().end();
    return index().find(it.m_key);
}

void TwRefVector::checkIterator(const TwRefVectorIterator& it) const {
    if (!it.m_vector)
        TW_RV_FAIL(u"The iterator is invalid");
}

uint32_t TwRefVector::rightBound(Index::iterator it) const { return it == index().end() ? kTopRank : it->first.rank; }

uint32_t TwRefVector::leftBound(Index::iterator it) const {
    if (it == index().begin())
        return 0;
    return std::prev(it)->first.rank;
}

int64_t TwRefVector::freeRanksAt(const TwRefVectorIterator& position) const {
    Guard g(getLock());
    bindLocked();
    Index::iterator it = resolve(position);
    return int64_t(rightBound(it)) - int64_t(leftBound(it)) - 1;
}

const TwRefVector& TwRefVectorIterator::vector() const {
    if (!m_vector)
        TW_RV_FAIL(u"The iterator is invalid");
    return *m_vector;
}

TwRefVectorIterator& TwRefVectorIterator::step(bool forward) {
    const TwRefVector& v = vector();
    Guard g(v.getLock());
    v.bindLocked();
    TwRefVectorIndex::iterator it = v.resolve(*this);
    if (forward) {
        if (it != v.index().end())
            ++it;
    } else if (it != v.index().begin()) {
        --it;
    }
    *this = v.iteratorAt(it);
    return *this;
}

TwRefVectorIterator TwRefVectorIterator::operator++(int) {
    TwRefVectorIterator before = *this;
    step(true);
    return before;
}

TwRefVectorIterator TwRefVectorIterator::operator--(int) {
    TwRefVectorIterator before = *this;
    step(false);
    return before;
}

TwDatastoreObject* TwRefVectorIterator::operator*() const {
    const TwRefVector& v = vector();
    Guard g(v.getLock());
    v.bindLocked();
    TwRefVectorIndex::iterator it = v.resolve(*this);
    return it == v.index().end() ? nullptr : it->second;
}

TwPath TwRefVectorIterator::getPath() const {
    const TwRefVector& v = vector();
    Guard g(v.getLock());
    v.bindLocked();
    TwRefVectorIndex::iterator it = v.resolve(*this);
    if (it == v.index().end() || !it->second)
        return m_key.path;
    return it->second->getPath();
}

uint32_t TwRefVectorIterator::getIndex() const {
    const TwRefVector& v = vector();
    Guard g(v.getLock());
    v.bindLocked();
    return static_cast<uint32_t>(std::distance(v.index().begin(), v.resolve(*this)));
}

bool TwRefVectorIterator::hasMore(bool forward) const {
    const TwRefVector& v = vector();
    Guard g(v.getLock());
    v.bindLocked();
    TwRefVectorIndex::iterator it = v.resolve(*this);
    return forward ? it != v.index().end() : it != v.index().begin();
}

bool TwRefVectorIterator::operator==(const TwRefVectorIterator& other) const {
    const TwRefVector& v = vector();
    other.vector();
    if (m_vector != other.m_vector)
        return false;
    Guard g(v.getLock());
    v.bindLocked();
    return v.resolve(*this) == v.resolve(other);
}

// ---------------------------------------------------------------------------------------------
// Reading

uint32_t TwRefVector::size() const {
    Guard g(getLock());
    bindLocked();
    return static_cast<uint32_t>(index().size());
}

TwRefVectorIterator TwRefVector::begin() const {
    Guard g(getLock());
    bindLocked();
    return iteratorAt(index().begin());
}

TwRefVectorIterator TwRefVector::end() const {
    Guard g(getLock());
    bindLocked();
    return iteratorAt(index().end());
}

TwRefVectorIterator TwRefVector::at(uint32_t count) const {
    Guard g(getLock());
    bindLocked();
    Index::iterator it = index().begin();
    for (uint32_t i = 0; i < count && it != index().end(); ++i)
        ++it;
    return iteratorAt(it);
}

TwRefVectorIterator TwRefVector::findKey(const TwRefVectorKey& key) const {
    Guard g(getLock());
    bindLocked();
    return iteratorAt(index().find(key));
}

TwRefVectorIterator TwRefVector::find(const TwPath& memberPath) const {
    Guard g(getLock());
    bindLocked();
    TwDatastoreObject* object = memberPath.getText().empty() ? nullptr : m_resultSet->findObject(memberPath);
    if (!object) {
        TW_LOG_ERROR(s_log, "find called with object that is not in the result set");
        return iteratorAt(index().end());
    }
    const TwRefVectorMembership* m = object->findMembership(TwDsId(m_ownerPath), m_vectorName, false);
    if (!m)
        return iteratorAt(index().end());
    return iteratorAt(index().find(TwRefVectorKey(m->getRank(), object->getPath())));
}

TwRefVectorIterator TwRefVector::find(const TwDatastoreObject* member) const {
    return find(member ? TwPath(member->getPath()) : TwPath());
}

TwRefVectorKey TwRefVector::getKey(const TwPath& memberPath) const {
    Guard g(getLock());
    bindLocked();
    requireOpen();
    TwDatastoreObject* object = memberPath.getText().empty() ? nullptr : m_resultSet->findObject(memberPath);
    if (!object) {
        TW_LOG_ERROR(s_log, "getKey called with object that is not in the result set");
        return TwRefVectorKey();
    }
    const TwRefVectorMembership* m = object->findMembership(TwDsId(m_ownerPath), m_vectorName, false);
    if (!m)
        return TwRefVectorKey();
    return TwRefVectorKey(m->getRank(), object->getPath());
}

TwRefVectorKey TwRefVector::getKey(const TwDatastoreObject* member) const {
    return getKey(member ? TwPath(member->getPath()) : TwPath());
}

// ---------------------------------------------------------------------------------------------
// Changing

std::vector<TwPath> TwRefVector::changedPaths(const Changed& changed) {
    std::vector<TwPath> paths;
    std::set<TwPath> seen;
    for (TwDatastoreObject* object : changed) {
        if (!object)
            continue;
        const TwPath path = object->getPath();
        if (seen.insert(path).second)
            paths.push_back(path);
    }
    return paths;
}

void TwRefVector::saveChanged(const std::vector<TwPath>& paths, bool saveNow) const {
    for (const TwPath& path : paths) {
        if (saveNow)
            m_resultSet->saveObject(path);
        else
            m_resultSet->queueSaveObject(path);
    }
}

void TwRefVector::insert(const TwRefVectorIterator& position, const TwPath& memberPath, bool saveNow) {
    std::vector<TwPath> paths;
    {
        Guard g(getLock());
        bindLocked();
        Changed changed;
        insertLocked(position, memberPath, changed);
        paths = changedPaths(changed);
    }
    saveChanged(paths, saveNow);
}

void TwRefVector::insert(const TwRefVectorIterator& position, const TwDatastoreObject* member, bool saveNow) {
    insert(position, member ? TwPath(member->getPath()) : TwPath(), saveNow);
}

void TwRefVector::pushBack(const TwPath& memberPath, bool saveNow) {
    std::vector<TwPath> paths;
    {
        Guard g(getLock());
        bindLocked();
        Changed changed;
        insertLocked(iteratorAt(index().end()), memberPath, changed);
        paths = changedPaths(changed);
    }
    saveChanged(paths, saveNow);
}

void TwRefVector::pushBack(const TwDatastoreObject* member, bool saveNow) {
    pushBack(member ? TwPath(member->getPath()) : TwPath(), saveNow);
}

void TwRefVector::insertLocked(const TwRefVectorIterator& position, const TwPath& memberPath, Changed& changed) {
    requireOpen();
    checkIterator(position);
    TwDatastoreObject* object = memberPath.getText().empty() ? nullptr : m_resultSet->getEntryObject(memberPath);
    if (!object) {
        TW_LOG_ERROR(s_log, "insert called with object that is not in the result set");
        return;
    }
    TwRefVectorIterator at = position;
    const std::pair<uint32_t, uint32_t> bounds = reserveLocked(at, 1, changed);
    const uint32_t gap = bounds.second - bounds.first;
    const uint32_t rank = gap <= 2 * kRankStep ? bounds.first + gap / 2 : bounds.first + kRankStep;
    const TwPath path = object->getPath();
    index()[TwRefVectorKey(rank, path)] = object;
    object->addMembership(TwDsId(m_ownerPath), m_vectorName, static_cast<int32_t>(rank), false, false);
    m_resultSet->setProvisionalMembership(path, TwRefVectorMembership(m_ownerPath, m_vectorName, rank));
    TW_LOG_DEBUG2(s_log, "new rank is " << rank);
    changed.push_back(object);
}

void TwRefVector::erase(const TwRefVectorIterator& position, bool saveNow) {
    std::vector<TwPath> paths;
    {
        Guard g(getLock());
        bindLocked();
        Changed changed;
        eraseLocked(position, changed);
        paths = changedPaths(changed);
    }
    saveChanged(paths, saveNow);
}

void TwRefVector::eraseLocked(const TwRefVectorIterator& position, Changed& changed) {
    requireOpen();
    Index::iterator it = resolve(position);
    if (it == index().end()) {
        TW_LOG_ERROR(s_log, "attempt to erase end");
        return;
    }
    TwDatastoreObject* object = it->second;
    if (object)
        object->removeMemberships(TwDsId(m_ownerPath), m_vectorName);
    index().erase(it);
    changed.push_back(object);
}

void TwRefVector::popBack(bool saveNow) {
    std::vector<TwPath> paths;
    {
        Guard g(getLock());
        bindLocked();
        requireOpen();
        Changed changed;
        Index::iterator last = index().end();
        if (last != index().begin())
            --last;
        eraseLocked(iteratorAt(last), changed);
        paths = changedPaths(changed);
    }
    saveChanged(paths, saveNow);
}

void TwRefVector::clear(bool saveNow) {
    std::vector<TwPath> paths;
    {
        Guard g(getLock());
        bindLocked();
        requireOpen();
        Changed changed;
        while (!index().empty())
            eraseLocked(iteratorAt(index().begin()), changed);
        paths = changedPaths(changed);
    }
    saveChanged(paths, saveNow);
}

void TwRefVector::move(const TwRefVectorIterator& destination, const TwRefVectorIterator& member, bool saveNow) {
    std::vector<TwPath> paths;
    {
        Guard g(getLock());
        bindLocked();
        requireOpen();
        Index::iterator from = resolve(member);
        Index::iterator to = resolve(destination);
        if (from == to || (from != index().end() && std::next(from) == to))
            return;
        const TwPath path = iteratorAt(from).getPath();
        Changed changed;
        eraseLocked(iteratorAt(from), changed);
        insertLocked(destination, path, changed);
        paths = changedPaths(changed);
    }
    saveChanged(paths, saveNow);
}

void TwRefVector::set(const TwRefVectorIterator& position, const TwPath& memberPath, bool saveNow) {
    std::vector<TwPath> paths;
    {
        Guard g(getLock());
        bindLocked();
        requireOpen();
        if (position.getPath() == memberPath)
            return;
        // The new member is checked before the old one leaves, so that a path the result set
        // does not hold changes nothing.
        if (memberPath.getText().empty() || !m_resultSet->findObject(memberPath)) {
            TW_LOG_ERROR(s_log, "set called with object that is not in the result set");
            return;
        }
        Index::iterator it = resolve(position);
        const TwRefVectorIterator next = iteratorAt(it == index().end() ? it : std::next(it));
        Changed changed;
        eraseLocked(position, changed);
        insertLocked(next, memberPath, changed);
        paths = changedPaths(changed);
    }
    saveChanged(paths, saveNow);
}

void TwRefVector::set(const TwRefVectorIterator& position, const TwDatastoreObject* member, bool saveNow) {
    set(position, member ? TwPath(member->getPath()) : TwPath(), saveNow);
}

void TwRefVector::reserve(const TwRefVectorIterator& position, uint32_t count, bool saveNow) {
    std::vector<TwPath> paths;
    {
        Guard g(getLock());
        bindLocked();
        checkIterator(position);
        Changed changed;
        TwRefVectorIterator at = position;
        reserveLocked(at, count, changed);
        paths = changedPaths(changed);
    }
    saveChanged(paths, saveNow);
}

// ---------------------------------------------------------------------------------------------
// Reserving ranks

void TwRefVector::dumpIndex(std::ostream& os) const {
    os << "{ ";
    size_t i = 0;
    for (const auto& entry : index()) {
        os << i++ << ": ((" << entry.first.rank << "," << entry.first.path << "),";
        writeDatastoreObject(os, entry.second);
        os << ")" << ", ";
    }
    os << "}";
}

std::pair<uint32_t, uint32_t> TwRefVector::reserveLocked(TwRefVectorIterator& position, uint32_t count,
                                                         Changed& changed) {
    TW_LOG_DEBUG2(s_log, "reserve " << count);
    TW_LOG_DEBUG3(s_log, "members (before) " << Lazy{[this](std::ostream& os) { dumpIndex(os); }});
    Index::iterator it = resolve(position);
    TW_LOG_DEBUG2(s_log, "before is " << std::distance(index().begin(), it));
    const int64_t freeRanks = int64_t(rightBound(it)) - int64_t(leftBound(it)) - 1;
    TW_LOG_DEBUG2(s_log, "ranksFree is " << freeRanks);
    const int64_t shortfall = int64_t(count) - std::min<int64_t>(count, freeRanks);
    int64_t more = shortfall;
    if (more >= 1 && more < int64_t(kRankStep))
        more = kRankStep;
    TW_LOG_DEBUG2(s_log, "moreRanksNeeded is " << more);

    if (more > 0) {
        uint32_t countLeft = 0;
        uint32_t countRight = 0;
        // One renumbering that frees a whole step serves many later insertions; when the rank
        // space is too full for that, the actual shortfall is enough.
        bool found = chooseReserveRange(it, more, countLeft, countRight);
        if (!found && more > shortfall)
            found = chooseReserveRange(it, shortfall, countLeft, countRight);
        if (!found)
            TW_RV_FAIL(u"ref vector has no free ranks left at the position");
        Index::iterator left = it;
        for (uint32_t i = 0; i < countLeft; ++i)
            --left;
        Index::iterator right = it;
        for (uint32_t i = 0; i < countRight; ++i)
            ++right;
        TW_LOG_DEBUG2(s_log, "save range is (" << std::distance(index().begin(), left) << ","
                                               << std::distance(index().begin(), right) << ")");
        renumberRange(position, count, left, right, changed);
        it = resolve(position);
    }
    TW_LOG_DEBUG3(s_log, "members (after) " << Lazy{[this](std::ostream& os) { dumpIndex(os); }});
    const std::pair<uint32_t, uint32_t> bounds(leftBound(it), rightBound(it));
    TW_LOG_DEBUG3(s_log, "free ranks are " << "(" << bounds.first << "," << bounds.second << ")");
    return bounds;
}

TwRefVector::CostTable TwRefVector::leftCosts(Index::iterator position, int64_t needed) const {
    CostTable table;
    const int64_t base = leftBound(position);
    int64_t previousBound = base;
    int64_t freed = 0;
    Index::iterator node = position;
    for (uint32_t k = 0;; ++k) {
        const int64_t bound = leftBound(node);
        freed += (previousBound > bound ? previousBound - bound : bound - previousBound) - 1;
        previousBound = bound;
        if (table.empty() || freed > table.back().first)
            table.emplace_back(freed, k);
        if (node == index().begin() || freed >= needed)
            break;
        --node;
    }
    return table;
}

TwRefVector::CostTable TwRefVector::rightCosts(Index::iterator position, int64_t needed) const {
    CostTable table;
    const int64_t base = rightBound(position);
    int64_t previousBound = base;
    int64_t freed = 0;
    Index::iterator node = position;
    for (uint32_t k = 0;; ++k) {
        const int64_t bound = rightBound(node);
        freed += (bound > previousBound ? bound - previousBound : previousBound - bound) - 1;
        previousBound = bound;
        if (table.empty() || freed > table.back().first)
            table.emplace_back(freed, k);
        // A run of the right side alone pairs with the left table's first record, whose
        // freed count is -1, so this walk goes on until it frees one more than needed;
        // stopping at the needed count could leave no pair that serves, though one exists.
        if (node == index().end() || freed > needed)
            break;
        ++node;
    }
    return table;
}

bool TwRefVector::chooseReserveRange(Index::iterator position, int64_t needed, uint32_t& countLeft,
                                     uint32_t& countRight) const {
    countLeft = countRight = 0;
    if (needed <= 0)
        return true;
    const CostTable left = leftCosts(position, needed);
    const CostTable right = rightCosts(position, needed);
    TW_LOG_DEBUG2(s_log, "left costs " << Lazy{[&left](std::ostream& os) { dumpCosts(os, left); }});
    TW_LOG_DEBUG2(s_log, "right costs " << Lazy{[&right](std::ostream& os) { dumpCosts(os, right); }});
    uint32_t bestCost = kTopRank;
    int64_t bestTotal = INT64_MIN;
    bool found = false;
    for (const auto& l : left) {
        uint32_t rightCount = 0;
        int64_t total = l.first;
        if (l.first < needed) {
            auto r = std::find_if(right.begin(), right.end(),
                                  [&](const std::pair<int64_t, uint32_t>& e) { return e.first >= needed - l.first; });
            if (r == right.end())
                continue;
            rightCount = r->second;
            total += r->first;
        }
        const uint32_t cost = l.second + rightCount;
        if (!found || cost < bestCost || (cost == bestCost && total > bestTotal)) {
            found = true;
            bestCost = cost;
            bestTotal = total;
            countLeft = l.second;
            countRight = rightCount;
        }
    }
    return found;
}

void TwRefVector::renumberRange(TwRefVectorIterator& position, uint32_t count, Index::iterator left,
                                Index::iterator right, Changed& changed) {
    const std::vector<std::pair<TwRefVectorKey, TwDatastoreObject*>> run(left, right);
    const int64_t b = leftBound(left);
    const int64_t c = rightBound(right);
    const uint32_t step = run.empty() ? 0 : static_cast<uint32_t>((c - b - 1 - int64_t(count)) / int64_t(run.size()));
    TwRefVectorKey posKey = position.m_atEnd ? TwRefVectorKey() : position.m_key;
    const bool positionAtEnd = position.m_atEnd;
    int64_t prev = b;
    const TwDsId owner(m_ownerPath);
    for (const auto& entry : run) {
        TwDatastoreObject* object = entry.second;
        if (object)
            object->removeMemberships(owner, m_vectorName);
        index().erase(entry.first);
        int64_t newRank = prev + step;
        const bool isPosition = !positionAtEnd && entry.first == position.m_key;
        if (isPosition)
            newRank += count;
        prev = newRank;
        const TwRefVectorKey key(static_cast<uint32_t>(newRank), entry.first.path);
        if (isPosition)
            posKey = key;
        index()[key] = object;
        if (object)
            object->addMembership(owner, m_vectorName, static_cast<int32_t>(newRank), false, false);
        changed.push_back(object);
    }
    position = positionAtEnd ? iteratorAt(index().end()) : iteratorAt(index().find(posKey));
}
