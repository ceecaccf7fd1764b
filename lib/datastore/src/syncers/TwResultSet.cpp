#include "TwResultSet.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "TwCountdown.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecursiveMutex.h"
#include "TwRsQueryListener.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "datastore.result_set");

namespace {

using Guard = std::lock_guard<TwRecursiveMutex>;

std::atomic<int64_t> s_created{0};
std::atomic<int64_t> s_destroyed{0};

// Wide strings compared code unit by code unit as unsigned 16-bit values, a string that ends
// first being the smaller.
int compareText(const TwString& a, const TwString& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const uint16_t x = static_cast<uint16_t>(a[i]);
        const uint16_t y = static_cast<uint16_t>(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

int compareMemberships(const TwRefVectorMembership& a, const TwRefVectorMembership& b) {
    const int byName = compareText(a.getVectorName(), b.getVectorName());
    if (byName != 0)
        return byName;
    return compareText(a.getVectorPath().getText(), b.getVectorPath().getText());
}

}  // namespace

TwLogCategory* TwResultSet::logCategory() { return s_log; }

// ---------------------------------------------------------------------------------------------
// Listeners and entries

TwResultSetListener::~TwResultSetListener() = default;
void TwResultSetListener::handleObjectAdded(TwDatastoreObject*, bool) {}
void TwResultSetListener::handleObjectUpdated(TwDatastoreObject*, bool) {}
void TwResultSetListener::handleObjectRemoved(TwDatastoreObject*, bool) {}
void TwResultSetListener::handleRefVectorAboutToChange(TwDatastoreObject*, const TwString&, TwDatastoreObject*, int,
                                                       const TwRefVectorKey&, const TwRefVectorKey&, bool) {}
void TwResultSetListener::handleRefVectorChanged(TwDatastoreObject*, const TwString&, TwDatastoreObject*, int,
                                                 const TwRefVectorKey&, const TwRefVectorKey&, bool) {}
void TwResultSetListener::handleRefVectorChangeDone(TwDatastoreObject*, const TwString&, TwDatastoreObject*, int,
                                                    const TwRefVectorKey&, const TwRefVectorKey&, bool) {}
void TwResultSetListener::handleUpdatesComplete() {}

TwRsCallbackArgs::~TwRsCallbackArgs() = default;

TwRsRefVector* TwRsObject::findOrCreateRefVector(const TwString& name, bool create) {
    auto it = refVectors.find(name);
    if (it != refVectors.end())
        return it->second.get();
    if (!create)
        return nullptr;
    auto refVector = std::make_shared<TwRsRefVector>(this, name);
    refVectors.emplace(name, refVector);
    return refVector.get();
}

struct TwResultSet::Impl {
    TwRecursiveMutex lock;
    std::map<TwPath, std::shared_ptr<TwRsObject>> entries;
    std::vector<TwResultSetListener*> listeners;
    TwDatastoreSession* session = nullptr;
    std::unique_ptr<TwThreadTaskManager> worker;
    std::unique_ptr<TwTaskGroup> saveGroup;
    TwPath currentAddedPath{u'/'};
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

TwResultSet::TwResultSet(TwDatastoreSession* session) : m_impl(std::make_unique<Impl>()) {
    m_impl->session = session;
    TW_LOG_DEBUG3(s_log, "TwResultSet::TwResultSet");
    ++s_created;
}

TwResultSet::~TwResultSet() {
    stopWorker();
    TW_LOG_DEBUG3(s_log, "TwResultSet::~TwResultSet");
    ++s_destroyed;
}

int64_t TwResultSet::createdCount() { return s_created.load(); }
int64_t TwResultSet::destroyedCount() { return s_destroyed.load(); }

TwRecursiveMutex& TwResultSet::getLock() { return m_impl->lock; }

void TwResultSet::addListener(TwResultSetListener* listener) {
    Guard g(m_impl->lock);
    m_impl->listeners.push_back(listener);
}

void TwResultSet::removeListener(TwResultSetListener* listener) {
    Guard g(m_impl->lock);
    auto& l = m_impl->listeners;
    l.erase(std::remove(l.begin(), l.end(), listener), l.end());
}

TwRsObject* TwResultSet::findOrCreateEntry(const TwPath& path, bool create) {
    Guard g(m_impl->lock);
    auto it = m_impl->entries.find(path);
    if (it != m_impl->entries.end())
        return it->second.get();
    if (!create)
        return nullptr;
    auto entry = std::make_shared<TwRsObject>();
    entry->path = path;
    m_impl->entries.emplace(path, entry);
    return entry.get();
}

TwDatastoreObject* TwResultSet::findObject(const TwPath& path) {
    Guard g(m_impl->lock);
    TwRsObject* entry = findOrCreateEntry(path, false);
    return entry ? entry->object.get() : nullptr;
}

TwDatastoreObject* TwResultSet::getEntryObject(const TwPath& path) {
    Guard g(m_impl->lock);
    return findOrCreateEntry(path, true)->object.get();
}

TwRefVectorState* TwResultSet::getRefVectorState(const TwPath& ownerPath, const TwString& name) {
    Guard g(m_impl->lock);
    return findOrCreateEntry(ownerPath, true)->findOrCreateRefVector(name, true);
}

void TwResultSet::setProvisionalMembership(const TwPath& memberPath, const TwRefVectorMembership& membership) {
    Guard g(m_impl->lock);
    findOrCreateEntry(memberPath, true)->provisionalMemberships[membership.getMapKey()] = membership;
}

void TwResultSet::announceRefVector(TwRefVectorState& state, int kind) {
    Guard g(m_impl->lock);
    notifyRefVectorMembers(TwResultSetListener::MEMBER_ADDED, static_cast<TwRsRefVector&>(state), kind);
}

int64_t TwResultSet::getAwaitedRsch(const TwPath& path) {
    Guard g(m_impl->lock);
    TwRsObject* entry = findOrCreateEntry(path, false);
    return entry ? entry->awaitedRsch : 0;
}

std::unique_ptr<TwDatastoreObject> TwResultSet::getObject(const TwPath& path) {
    Guard g(m_impl->lock);
    TwDatastoreObject* held = findObject(path);
    if (!held)
        return nullptr;
    std::unique_ptr<TwDatastoreObject> copy = held->clone();
    if (copy)
        copy->setResultSet(this);
    return copy;
}

std::unique_ptr<TwRecord> TwResultSet::getRecord(const TwPath& path) {
    Guard g(m_impl->lock);
    TwDatastoreObject* held = findObject(path);
    if (!held)
        return nullptr;
    return std::make_unique<TwRecord>(*held->getRecord(true));
}

bool TwResultSet::isClosed() const { return m_impl->closed->load(); }

void TwResultSet::close() {
    m_impl->closed->store(true);
    if (m_impl->session)
        m_impl->session->close();
}

// ---------------------------------------------------------------------------------------------
// Applying objects

TwDatastoreObject* TwResultSet::applyObject(std::unique_ptr<TwDatastoreObject> object) {
    if (!object)
        return nullptr;
    const TwPath path = object->getPath();
    std::shared_ptr<TwDatastoreObject> shared(std::move(object));
    auto countdown = std::make_shared<TwCountdown>(1);
    std::shared_ptr<std::atomic<bool>> closed = m_impl->closed;
    {
        TwTaskGroup group(true, true, m_impl->session->getTaskManager());
        group.start();
        group.execute(
            [this, shared, closed, countdown]() {
                if (!closed->load()) {
                    Guard g(m_impl->lock);
                    applyTask(shared);
                }
                countdown->countDown();
            },
            TwTaskGroup::EXEC_INLINE_ON_POOL);
        while (!closed->load()) {
            if (countdown->timedWait(TwTimeValue::now() + TwTimeValue::fromMillis(1000)))
                break;
        }
        // Leaving drops a task that has not run.
    }
    return findObject(path);
}

void TwResultSet::applyTask(std::shared_ptr<TwDatastoreObject> object) {
    TwRsObject* entry = findOrCreateEntry(object->getPath(), true);
    if (entry->object) {
        if (object->getRsch() > entry->object->getRsch())
            updateObject(*entry, std::make_unique<TwRecord>(*object->getRecord(true)), false);
        return;
    }
    addObject(*entry, std::move(object), false);
}

void TwResultSet::addObject(TwRsObject& entry, std::shared_ptr<TwDatastoreObject> object, bool moreComing) {
    entry.object = std::move(object);
    entry.object->setResultSet(this);
    m_impl->currentAddedPath = entry.object->getPath();
    dispatch(TwRsObjectCallbackArgs(1, entry.object.get(), moreComing));
    m_impl->currentAddedPath = TwPath(u'/');
    notifyOwnedRefVectors(entry, TwResultSetListener::MEMBER_ADDED);
    updateMemberships(entry, entry.object->getMemberships());
}

void TwResultSet::updateObject(TwRsObject& entry, std::unique_ptr<TwRecord> record, bool moreComing) {
    entry.object->adoptRecord(std::move(record));
    dispatch(TwRsObjectCallbackArgs(2, entry.object.get(), moreComing));
    updateMemberships(entry, entry.object->getMemberships());
}

// ---------------------------------------------------------------------------------------------
// Query results

std::unique_ptr<TwRsQueryListener> TwResultSet::createQueryListener() {
    return std::make_unique<TwRsQueryListener>(m_impl->session, *this);
}

void TwResultSet::applyQueryUpdate(std::unique_ptr<TwRecord> record, bool moreComing) {
    if (!record)
        return;
    Guard g(m_impl->lock);
    bool found = false;
    TwRsObject* entry = findOrCreateEntry(TwDatastoreObject::pathOf(*record, &found), true);
    const int64_t rsch = TwDatastoreObject::rschOf(*record, &found);
    if (rsch < entry->awaitedRsch) {
        TW_LOG_DEBUG2(s_log, "suppressing update of " << *record << " chid is" << rsch << " waiting for "
                                                      << entry->awaitedRsch);
        return;
    }
    entry->awaitedRsch = 0;
    if (entry->object) {
        updateObject(*entry, std::move(record), moreComing);
        return;
    }
    std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromOwnedRecord(std::move(record));
    if (object)
        addObject(*entry, std::shared_ptr<TwDatastoreObject>(std::move(object)), moreComing);
}

void TwResultSet::updateStateForRemovedObj(const TwPath& path, bool moreComing) {
    Guard g(m_impl->lock);
    TwRsObject* entry = findOrCreateEntry(path, false);
    if (!entry || !entry->object) {
        TW_LOG_DEBUG2(s_log, "updateStateForRemovedObj called for object not in map " << path);
        return;
    }
    notifyOwnedRefVectors(*entry, TwResultSetListener::MEMBER_REMOVED);
    entry->awaitedRsch = 0;
    updateMemberships(*entry, TwMembershipMap());
    // The object stays alive through the announcement, whatever the listeners do.
    std::shared_ptr<TwDatastoreObject> held = entry->object;
    dispatch(TwRsObjectCallbackArgs(3, held.get(), moreComing));
    entry->object.reset();
}

void TwResultSet::announceUpdatesComplete() { dispatch(TwRsCallbackArgs(4)); }

void TwRsQueryListener::handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                                     bool moreComing) {
    changes.reset();
    m_resultSet.applyQueryUpdate(std::move(record), moreComing);
}

void TwRsQueryListener::handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) {
    if (!record)
        return;
    bool found = false;
    m_resultSet.updateStateForRemovedObj(TwDatastoreObject::pathOf(*record, &found), moreComing);
}

void TwRsQueryListener::handleFailTestSpec(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes) {
    changes.reset();
    handleRemove(std::move(record), false);
}

void TwRsQueryListener::handleUpdatesComplete() { m_resultSet.announceUpdatesComplete(); }

bool TwResultSet::Iterator::next(TwDatastoreObject*& object) {
    object = nullptr;
    Guard g(m_resultSet->m_impl->lock);
    auto& entries = m_resultSet->m_impl->entries;
    auto it = entries.begin();
    if (m_first) {
        m_first = false;
    } else {
        it = entries.lower_bound(m_current);
        if (it != entries.end() && it->first == m_current)
            ++it;
    }
    for (; it != entries.end(); ++it) {
        m_current = it->first;
        if (it->second->object) {
            object = it->second->object.get();
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Ref vectors of the held objects

void TwResultSet::diffMemberships(const TwMembershipMap& oldMap, const TwMembershipMap& newMap,
                                  MembershipPairs& added, MembershipPairs& removed, MembershipPairs& rankChanged) {
    auto o = oldMap.begin();
    auto n = newMap.begin();
    while (o != oldMap.end() || n != newMap.end()) {
        int order;
        if (o == oldMap.end())
            order = 1;
        else if (n == newMap.end())
            order = -1;
        else
            order = compareMemberships(o->second, n->second);
        if (order < 0) {
            if (!o->second.isRemoved())
                removed.emplace_back(o->second, o->second);
            ++o;
        } else if (order > 0) {
            if (!n->second.isRemoved())
                added.emplace_back(n->second, n->second);
            ++n;
        } else {
            const bool oldCounts = !o->second.isRemoved();
            const bool newCounts = !n->second.isRemoved();
            if (oldCounts && newCounts && o->second.getRank() != n->second.getRank())
                rankChanged.emplace_back(o->second, n->second);
            else if (newCounts && !oldCounts)
                added.emplace_back(n->second, n->second);
            else if (oldCounts && !newCounts)
                removed.emplace_back(o->second, o->second);
            ++o;
            ++n;
        }
    }
}

void TwResultSet::updateMemberships(TwRsObject& entry, const TwMembershipMap& memberships) {
    Guard g(m_impl->lock);
    MembershipPairs added, removed, rankChanged;
    diffMemberships(entry.confirmedMemberships, memberships, added, removed, rankChanged);
    applyMembershipChanges(entry, TwResultSetListener::MEMBER_ADDED, added);
    applyMembershipChanges(entry, TwResultSetListener::MEMBER_REMOVED, removed);
    applyMembershipChanges(entry, TwResultSetListener::MEMBER_RANK_CHANGED, rankChanged);
    if (&memberships != &entry.confirmedMemberships)
        entry.confirmedMemberships = memberships;
    // Provisional memberships that the object's own memberships do not confirm are announced
    // as added and then as removed, and leave their ref vectors.
    MembershipPairs unused1, unconfirmed, unused2;
    diffMemberships(entry.provisionalMemberships, entry.confirmedMemberships, unused1, unconfirmed, unused2);
    applyMembershipChanges(entry, TwResultSetListener::MEMBER_ADDED, unconfirmed);
    applyMembershipChanges(entry, TwResultSetListener::MEMBER_REMOVED, unconfirmed);
    entry.provisionalMemberships.clear();
}

void TwResultSet::applyMembershipChanges(TwRsObject& member, int changeType, const MembershipPairs& pairs) {
    Guard g(m_impl->lock);
    for (const MembershipPair& pair : pairs) {
        const TwRefVectorMembership& oldM = pair.first;
        const TwRefVectorMembership& newM = pair.second;
        TwRsObject* owner = findOrCreateEntry(newM.getVectorPath(), true);
        TwRsRefVector* refVector = owner->findOrCreateRefVector(newM.getVectorName(), true);
        TwRsRefVectorCallbackArgs args(TwRefVectorHost::ABOUT_TO_CHANGE);
        args.owner = owner->object.get();
        args.vectorName = refVector->getName();
        args.member = member.object.get();
        args.changeType = changeType;
        args.newKey = TwRefVectorKey(newM.getRank(), member.path);
        args.oldKey = TwRefVectorKey(oldM.getRank(), member.path);
        if (refVector->isOpen())
            dispatch(args);
        TwRefVectorIndex& members = refVector->getMembers();
        if (changeType == TwResultSetListener::MEMBER_REMOVED || changeType == TwResultSetListener::MEMBER_RANK_CHANGED)
            members.erase(args.oldKey);
        if (changeType == TwResultSetListener::MEMBER_ADDED || changeType == TwResultSetListener::MEMBER_RANK_CHANGED)
            members[args.newKey] = member.object.get();
        if (refVector->isOpen()) {
            args.kind = TwRefVectorHost::CHANGED;
            dispatch(args);
            args.kind = TwRefVectorHost::CHANGE_DONE;
            dispatch(args);
        }
    }
}

void TwResultSet::notifyRefVectorMembers(int changeType, TwRsRefVector& refVector, int kind) {
    TwRefVectorIndex& members = refVector.getMembers();
    if (members.empty() || !refVector.isOpen())
        return;
    TwDatastoreObject* owner = refVector.getOwner()->object.get();
    // A vector opened from its own owner's added callback is announced once, by the add.
    if (!m_impl->currentAddedPath.getText().empty() && changeType == TwResultSetListener::MEMBER_ADDED && owner &&
        TwPath(owner->getPath()) == m_impl->currentAddedPath)
        return;
    // Listeners may change the vector; the walk goes over the members as they stood.
    const std::vector<std::pair<TwRefVectorKey, TwDatastoreObject*>> snapshot(members.begin(), members.end());
    for (size_t i = 0; i < snapshot.size(); ++i) {
        TwRsRefVectorCallbackArgs args(kind);
        args.owner = owner;
        args.vectorName = refVector.getName();
        args.member = snapshot[i].second;
        args.changeType = changeType;
        args.newKey = snapshot[i].first;
        args.oldKey = snapshot[i].first;
        args.moreComing = i + 1 < snapshot.size();
        dispatch(args);
    }
}

void TwResultSet::notifyOwnedRefVectors(TwRsObject& entry, int changeType) {
    for (int kind : {TwRefVectorHost::ABOUT_TO_CHANGE, TwRefVectorHost::CHANGED, TwRefVectorHost::CHANGE_DONE})
        for (auto& named : entry.refVectors)
            notifyRefVectorMembers(changeType, *named.second, kind);
}

void TwResultSet::dispatch(const TwRsCallbackArgs& args) {
    Guard g(m_impl->lock);
    const auto* rv = dynamic_cast<const TwRsRefVectorCallbackArgs*>(&args);
    if (rv && (!rv->owner || !rv->member || rv->vectorName.empty()))
        return;
    const auto* ob = dynamic_cast<const TwRsObjectCallbackArgs*>(&args);
    for (size_t i = 0; i < m_impl->listeners.size(); ++i) {
        TwResultSetListener* l = m_impl->listeners[i];
        try {
            switch (args.kind) {
            case 1:
                l->handleObjectAdded(ob->object, ob->moreComing);
                break;
            case 2:
                l->handleObjectUpdated(ob->object, ob->moreComing);
                break;
            case 3:
                l->handleObjectRemoved(ob->object, ob->moreComing);
                break;
            case 4:
                l->handleUpdatesComplete();
                break;
            case 5:
                l->handleRefVectorAboutToChange(rv->owner, rv->vectorName, rv->member, rv->changeType, rv->newKey,
                                                rv->oldKey, rv->moreComing);
                break;
            case 6:
                l->handleRefVectorChanged(rv->owner, rv->vectorName, rv->member, rv->changeType, rv->newKey,
                                          rv->oldKey, rv->moreComing);
                break;
            case 7:
                l->handleRefVectorChangeDone(rv->owner, rv->vectorName, rv->member, rv->changeType, rv->newKey,
                                             rv->oldKey, rv->moreComing);
                break;
            default:
                break;
            }
        } catch (const TwException& e) {
            TW_LOG_CRITICAL(s_log, "Unhandled Exception thrown by callback: " << e.getClassName() << ": "
                                                                              << e.getMessage());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Saving

int TwResultSet::saveRecord(TwRecord& record, uint32_t flags, TwDatastoreResponseListener* listener) {
    const int status = m_impl->session->saveRecord(record, flags);
    if (status == 0) {
        bool found = false;
        const TwPath path = TwDatastoreObject::pathOf(record, &found);
        Guard g(m_impl->lock);
        TwRsObject* entry = findOrCreateEntry(path, true);
        entry->awaitedRsch = std::max(entry->awaitedRsch, TwDatastoreObject::rschOf(record));
    }
    if (listener) {
        // The answer may run once this call's bookkeeping is done, as the session's answers do.
        TwPendingResponseRef hold(listener);
        listener->postSaveResponse(status == 0 ? std::make_unique<TwRecord>(record) : nullptr, status);
    }
    return status;
}

void TwResultSet::saveRecordAsync(const TwRecord& record, uint32_t flags, TwDatastoreResponseListener* listener) {
    auto copy = std::make_shared<TwRecord>(record);
    bool found = false;
    const TwPath path = TwDatastoreObject::pathOf(*copy, &found);
    TwTaskGroup* group = nullptr;
    {
        Guard g(m_impl->lock);
        if (!path.getText().empty()) {
            TwRsObject* entry = findOrCreateEntry(path, true);
            // Saturates: after a removal the path stays held back at the largest stamp.
            const int64_t larger = std::max(entry->awaitedRsch, TwDatastoreObject::rschOf(*copy));
            entry->awaitedRsch = larger == std::numeric_limits<int64_t>::max() ? larger : larger + 1;
        }
        startWorker();
        group = m_impl->saveGroup.get();
    }
    // Outside the lock: on the worker itself the save runs at once, and saves never hold it.
    group->execute([this, copy, flags, listener]() { saveRecord(*copy, flags, listener); },
                   TwTaskGroup::EXEC_INLINE_ON_POOL);
}

int TwResultSet::saveObject(TwDatastoreObject& object, uint32_t flags) {
    auto copy = std::make_unique<TwRecord>(*object.getRecord(true));
    const int status = saveRecord(*copy, flags);
    if (status == 0)
        object.adoptRecord(std::make_unique<TwRecord>(*copy));
    return status;
}

void TwResultSet::saveObjectAsync(TwDatastoreObject& object, TwDatastoreResponseListener* listener, uint32_t flags) {
    saveRecordAsync(*object.getRecord(true), flags, listener);
}

int TwResultSet::saveHeldObject(const TwPath& path, uint32_t flags, TwDatastoreResponseListener* listener) {
    std::unique_ptr<TwRecord> record = getRecord(path);
    if (!record)
        return 1;
    return saveRecord(*record, flags, listener);
}

void TwResultSet::saveHeldObjectAsync(const TwPath& path, uint32_t flags, TwDatastoreResponseListener* listener) {
    std::unique_ptr<TwRecord> record = getRecord(path);
    if (record)
        saveRecordAsync(*record, flags, listener);
}

int TwResultSet::removeObject(const TwPath& path, uint32_t flags) {
    TW_LOG_DEBUG2(s_log, "removeObject: " << path);
    const int status = m_impl->session->removeRecord(path, flags, 0);
    // Only a removal that happened holds updates back: after a failed one the object stays and
    // its later updates still apply.
    if (status == 0) {
        Guard g(m_impl->lock);
        findOrCreateEntry(path, true)->awaitedRsch = std::numeric_limits<int64_t>::max();
    }
    return status;
}

void TwResultSet::startWorker() {
    Guard g(m_impl->lock);
    if (m_impl->worker)
        return;
    m_impl->worker = std::make_unique<TwThreadTaskManager>(u"TwResultSet");
    m_impl->worker->setNumThreads(1);
    m_impl->worker->start();
    m_impl->saveGroup = std::make_unique<TwTaskGroup>(true, true, m_impl->worker.get());
    m_impl->saveGroup->start();
}

void TwResultSet::stopWorker() {
    std::unique_ptr<TwThreadTaskManager> worker;
    std::unique_ptr<TwTaskGroup> group;
    {
        Guard g(m_impl->lock);
        worker = std::move(m_impl->worker);
        group = std::move(m_impl->saveGroup);
    }
    if (group) {
        group->waitForAllTasks();
        group.reset();
    }
    if (worker)
        worker->stop();
}

void TwResultSet::waitForPendingSaves() {
    TwTaskGroup* group = nullptr;
    {
        Guard g(m_impl->lock);
        group = m_impl->saveGroup.get();
    }
    if (group)
        group->waitForAllTasks();
}
