#include "TwFileCache.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>

#include "TwAuditDump.h"
#include "TwAuthToken.h"
#include "TwDatabase.h"
#include "TwDatabaseListener.h"
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwFileCacheRecord.h"
#include "TwFileGroup.h"
#include "TwFileStat.h"
#include "TwLocalStorage.h"
#include "TwLog.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwStorage.h"
#include "TwTask.h"

TW_LOG_CATEGORY(s_log, "datastore.file.cache");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const char16_t kPendingUploadCache[] = u"Cache pending upload";

// Records loaded since the program started, over every cache.
std::atomic<int64_t> s_loadCounter{0};

TwString versionPathOf(const TwDsId& groupPath, const TwString& fileKey) {
    TwPath path;
    makeFileVersionPath(path, groupPath, fileKey);
    return path.getText();
}

void splitVersionPath(const TwString& text, TwDsId& groupPath, TwString& fileKey) {
    TwPath group;
    splitFileVersionPath(TwPath(text, u'/'), group, fileKey);
    groupPath = TwDsId(group.getText());
}

// The real path of a path that may not exist yet: the longest existing ancestor resolved (links
// followed), the rest appended. Empty for a relative path or one with a ".." step.
std::string realPathOf(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return std::string();
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..")
            return std::string();
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    for (size_t keep = parts.size() + 1; keep-- > 0;) {
        std::string prefix;
        for (size_t i = 0; i < keep; ++i)
            prefix += "/" + parts[i];
        char resolved[PATH_MAX];
        if (!::realpath(prefix.empty() ? "/" : prefix.c_str(), resolved))
            continue;
        std::string out = resolved;
        for (size_t i = keep; i < parts.size(); ++i)
            out += (out == "/" ? "" : "/") + parts[i];
        return out;
    }
    return std::string();
}

// Hands every record of one cache to the cache.
class TwFileCacheDbListener : public TwDatabaseListener {
public:
    explicit TwFileCacheDbListener(TwFileCache& cache) : m_cache(cache) {}
    void handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) override {
        if (record)
            m_cache.handleLoadedRecord(*record);
    }

private:
    TwFileCache& m_cache;
};

// True when path names an entry strictly below root by its text alone (both absolute, without
// ".", ".." or empty steps) and none of the steps below root that exist is a link. Resolving
// both then gives root's real path followed by the same steps, so the entry lies inside root:
// the answer that comparing the real paths gives, at one lstat per step below root instead of
// a readlink per step of every prefix. Anything else is left to that comparison.
bool lexicallyInsideWithoutLinks(const std::string& path, std::string root) {
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    auto plain = [](const std::string& text) {
        if (text.empty() || text[0] != '/')
            return false;
        size_t start = 1;
        while (start <= text.size()) {
            size_t end = text.find('/', start);
            if (end == std::string::npos)
                end = text.size();
            const size_t length = end - start;
            if (length == 0 && (end != text.size() || text.size() > 1))
                return false;
            if ((length == 1 && text[start] == '.') || (length == 2 && text.compare(start, 2, "..") == 0))
                return false;
            start = end + 1;
        }
        return true;
    };
    const size_t rootLength = root == "/" ? 0 : root.size();
    if (path.size() <= rootLength + 1 || path.compare(0, rootLength, root, 0, rootLength) != 0 ||
        path[rootLength] != '/' || !plain(root) || !plain(path))
        return false;
    for (size_t end = path.find('/', rootLength + 1);; end = path.find('/', end + 1)) {
        const std::string step = path.substr(0, end);
        struct stat st;
        if (::lstat(step.c_str(), &st) != 0)
            return errno == ENOENT || errno == ENOTDIR;  // the rest does not exist: nothing to follow
        if (S_ISLNK(st.st_mode))
            return false;
        if (end == std::string::npos)
            return true;
    }
}

}  // namespace

TwFileCache::TwFileCache(const TwString& name, int64_t limit, TwDatabase* database,
                         std::unique_ptr<TwDatastoreSession> session)
    : m_limit(limit), m_name(name), m_database(database), m_session(std::move(session)) {
    if (!m_session) {
        m_session = std::make_unique<TwDatastoreSession>(TwThreadTaskManager::instance());
        const TwString agent = u"FileCache_" + name;
        m_session->open(TwAuthToken(u"(local)", agent.c_str(), 0, 0, u"127.0.0.1", agent.c_str()));
    }
}

TwFileCache::~TwFileCache() = default;

int64_t TwFileCache::getUsedBytes() {
    Guard g(m_lock);
    return used();
}

bool TwFileCache::isCached(const TwDsId& groupPath, const TwString& fileKey) {
    Guard g(m_lock);
    return m_entries.count(versionPathOf(groupPath, fileKey)) != 0;
}

bool TwFileCache::insertReferenced(const TwDsId& groupPath, const TwString& fileKey, const TwString& storageKey,
                                   const TwString& storageClass, int64_t size, int32_t count) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, logPrefix() << "insertReferenced: " << groupPath << ":" << fileKey
                                     << " with initial refcount " << count);
    const TwString path = versionPathOf(groupPath, fileKey);
    if (m_entries.count(path)) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "insertReferenced: file already cached");
        for (int32_t i = 0; i < count; ++i)
            addReference(groupPath, fileKey);
        return true;
    }
    if (used() + size > m_limit) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "insertReferenced: capacity exceeded");
        return false;
    }
    m_lockedBytes += size;
    auto entry = std::make_unique<Entry>();
    entry->refCount = count;
    entry->size = size;
    entry->storageKey = storageKey;
    entry->storageClass = storageClass;
    entry->lruPos = m_lru.end();
    m_entries[path] = std::move(entry);
    if (m_database)
        saveEntryToDb(groupPath, fileKey, storageKey, storageClass, size);
    return true;
}

bool TwFileCache::insertReferenced(TwFileGroup& group, const TwString& fileKey, int32_t count) {
    const TwFileInfo* info = group.getFileInfo(fileKey.c_str());
    if (!info)
        return false;
    return insertReferenced(group.getPath(), fileKey, info->getStorageKey(), info->getStorageClass(),
                            info->getLocalSize(), count);
}

bool TwFileCache::insertUnReferenced(const TwDsId& groupPath, const TwString& fileKey, const TwString& storageKey,
                                     const TwString& storageClass, int64_t size) {
    Guard g(m_lock);
    const bool inserted = insertUnReferenced_nomutex(groupPath, fileKey, storageKey, storageClass, size);
    if (inserted && m_database)
        saveEntryToDb(groupPath, fileKey, storageKey, storageClass, size);
    return inserted;
}

bool TwFileCache::insertUnReferenced(TwFileGroup& group, const TwString& fileKey) {
    const TwFileInfo* info = group.getFileInfo(fileKey.c_str());
    if (!info)
        return false;
    return insertUnReferenced(group.getPath(), fileKey, info->getStorageKey(), info->getStorageClass(),
                              info->getLocalSize());
}

bool TwFileCache::insertUnReferenced_nomutex(const TwDsId& groupPath, const TwString& fileKey,
                                             const TwString& storageKey, const TwString& storageClass, int64_t size) {
    TW_LOG_DEBUG2(s_log, logPrefix() << "insertUnreferenced: " << m_name << " " << groupPath << ":" << fileKey);
    const TwString path = versionPathOf(groupPath, fileKey);
    if (m_entries.count(path)) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "insertUnReferenced: file already cached");
        return true;
    }
    if (used() + size > m_limit) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "insertUnReferenced: capacity exceeded");
        return false;
    }
    m_evictableBytes += size;
    m_lru.push_front(path);
    auto entry = std::make_unique<Entry>();
    entry->size = size;
    entry->storageKey = storageKey;
    entry->storageClass = storageClass;
    entry->lruPos = m_lru.begin();
    m_entries[path] = std::move(entry);
    return true;
}

bool TwFileCache::addReference(const TwDsId& groupPath, const TwString& fileKey) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, logPrefix() << "addReference: " << groupPath << ":" << fileKey);
    const auto it = m_entries.find(versionPathOf(groupPath, fileKey));
    if (it == m_entries.end()) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "addReference: file not found");
        return false;
    }
    Entry& entry = *it->second;
    if (entry.refCount == 0) {
        m_lru.erase(entry.lruPos);
        entry.lruPos = m_lru.end();
        m_evictableBytes -= entry.size;
        m_lockedBytes += entry.size;
    }
    ++entry.refCount;
    TW_LOG_DEBUG3(s_log, "addReference: " << entry.storageKey << " new count = " << entry.refCount);
    return true;
}

bool TwFileCache::removeReference(const TwDsId& groupPath, const TwString& fileKey) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, logPrefix() << "removeReference: " << groupPath << ":" << fileKey);
    const auto it = m_entries.find(versionPathOf(groupPath, fileKey));
    if (it == m_entries.end()) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "removeReference: file not found");
        return false;
    }
    Entry& entry = *it->second;
    if (entry.refCount <= 0) {
        // Only references that were added are removed; an entry already in the list stays there.
        TW_LOG_ERROR(s_log, logPrefix() << "removeReference: " << it->first << " holds no reference");
        return false;
    }
    --entry.refCount;
    TW_LOG_DEBUG3(s_log, "removeReference: " << entry.storageKey << " new count = " << entry.refCount);
    if (entry.refCount == 0) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "removeReference: pushing unreferenced to LRU: " << it->first);
        m_lru.push_front(it->first);
        entry.lruPos = m_lru.begin();
        m_evictableBytes += entry.size;
        m_lockedBytes -= entry.size;
        if (entry.pendingEviction) {
            TW_LOG_DEBUG2(s_log, logPrefix() << "removeReference: evicting file with pending eviction and zero refcount: "
                                             << it->first);
            evictEntry(it, groupPath, fileKey);
        }
    }
    return true;
}

int TwFileCache::releaseFile(const TwDsId& groupPath, const TwString& fileKey) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, logPrefix() << "releaseFile: " << groupPath << ":" << fileKey);
    const auto it = m_entries.find(versionPathOf(groupPath, fileKey));
    if (it == m_entries.end()) {
        TW_LOG_ERROR(s_log, logPrefix() << "file not cached");
        return NOT_CACHED;
    }
    if (it->second->refCount != 0) {
        TW_LOG_DEBUG1(s_log, logPrefix() << "releaseFile: file referenced; not releasing");
        return REFERENCED;
    }
    removeEntry(it, groupPath, fileKey);
    return RELEASED;
}

bool TwFileCache::reserveCapacity(const TwDsId& groupPath, const TwString& fileKey, int64_t size) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, logPrefix() << "reserveCapacity: " << size << " bytes" << " for " << groupPath << ":"
                                     << fileKey);
    const TwString path = versionPathOf(groupPath, fileKey);
    if (m_reservations.count(path)) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "capacity already reserved");
        return true;
    }
    if (m_lockedBytes + size > m_limit) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "reserveCapacity: insufficient free or evictable capacity");
        return false;
    }
    while (used() + size > m_limit) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "reserveCapacity: evicting file from LRU");
        if (!evictFromLRU())
            break;
    }
    m_lockedBytes += size;
    m_reservations[path] = size;
    return true;
}

void TwFileCache::releaseReservedCapacity(const TwDsId& groupPath, const TwString& fileKey) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, logPrefix() << "releaseReservedCapacity: " << groupPath << ":" << fileKey);
    const auto it = m_reservations.find(versionPathOf(groupPath, fileKey));
    if (it == m_reservations.end()) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "no capacity reserved for file");
        return;
    }
    const int64_t amount = it->second;
    m_reservations.erase(it);
    TW_LOG_DEBUG2(s_log, logPrefix() << "releasing " << amount << " reserved bytes");
    if (m_lockedBytes >= amount)
        m_lockedBytes -= amount;
    else
        TW_LOG_ERROR(s_log, logPrefix() << "releaseReservedCapacity: insufficient reserve");
}

bool TwFileCache::lookupFileGroup(const TwDsId& groupPath, std::unique_ptr<TwFileGroup>& out, int& status) {
    std::unique_ptr<TwDatastoreObject> object;
    status = m_session->getObject(groupPath, object);
    if (status != 0) {
        TW_LOG_ERROR(s_log, logPrefix() << "file group lookup failed at " << groupPath << " with status " << status);
        return false;
    }
    auto* group = dynamic_cast<TwFileGroup*>(object.get());
    if (!group) {
        TW_LOG_ERROR(s_log, logPrefix() << "bad file group at " << groupPath);
        status = -1;
        return false;
    }
    object.release();
    out.reset(group);
    return true;
}

void TwFileCache::clearLocalCopy(TwFileGroup& group, const TwString& fileKey) {
    TwFileInfo* info = group.getFileInfo(fileKey.c_str());
    if (!info)
        return;
    info->setHaveLocalCopy(false);
    info->setLocalCopyReleased(false);
    info->setStorageKey(TwString());
    info->setStorageClass(TwString());
    m_session->saveObject(group, 0);
}

bool TwFileCache::releaseVersionForEviction(const TwDsId& groupPath, const TwString& fileKey, bool& keepRecord) {
    keepRecord = false;
    std::unique_ptr<TwFileGroup> group;
    int status = 0;
    if (!lookupFileGroup(groupPath, group, status)) {
        TW_LOG_ERROR(s_log, logPrefix() << "evictFromLRU: file group lookup failed at " << groupPath);
        if (status == 1)
            return true;  // the group is gone, and its versions with it
        // The version may not be uploaded yet: its file and record stay for the next start.
        keepRecord = true;
        return false;
    }
    TwFileInfo* info = group->getFileInfo(fileKey.c_str());
    if (!info) {
        TW_LOG_ERROR(s_log, logPrefix() << "evictFromLRU: file group " << fileKey << " not found in group "
                                        << groupPath);
        return true;
    }
    if (info->isPresentOnServer()) {
        clearLocalCopy(*group, fileKey);
        return true;
    }
    TW_LOG_DEBUG2(s_log, logPrefix() << "marking LRU file for deletion pending upload");
    info->setCacheName(kPendingUploadCache);
    m_session->saveObject(*group, 0);
    return false;
}

bool TwFileCache::evictFromLRU() {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, logPrefix() << "evicting file from LRU");
    if (m_lru.empty()) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "evictFromLRU: no files evictable");
        return false;
    }
    const TwString path = m_lru.front();
    m_lru.pop_front();
    TwDsId groupPath;
    TwString fileKey;
    splitVersionPath(path, groupPath, fileKey);
    TW_LOG_DEBUG2(s_log, logPrefix() << "popped file " << groupPath << ":" << fileKey << " from LRU");
    TwString storageKey;
    const auto it = m_entries.find(path);
    if (it != m_entries.end()) {
        storageKey = it->second->storageKey;
        m_evictableBytes -= it->second->size;
        m_entries.erase(it);
    }
    bool keepRecord = false;
    const bool deleteFile = releaseVersionForEviction(groupPath, fileKey, keepRecord);
    if (m_database && !keepRecord)
        removeEntryFromDb(groupPath, fileKey);
    if (deleteFile)
        unlinkFile(storageKey);
    return true;
}

bool TwFileCache::evictFileGroup(const TwDsId& groupPath, const TwString& fileKey) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, logPrefix() << "evictFile: " << groupPath << ":" << fileKey);
    const auto it = m_entries.find(versionPathOf(groupPath, fileKey));
    if (it == m_entries.end()) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "file not cached");
        return false;
    }
    if (it->second->refCount != 0) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "evictFileGroup: file referenced. marked for pending eviction");
        it->second->pendingEviction = true;
        return true;
    }
    evictEntry(it, groupPath, fileKey);
    return true;
}

void TwFileCache::evictEntry(Entries::iterator it, const TwDsId& groupPath, const TwString& fileKey) {
    const TwString storageKey = it->second->storageKey;
    removeEntry(it, groupPath, fileKey);
    unlinkFile(storageKey);
}

void TwFileCache::removeEntry(Entries::iterator it, const TwDsId& groupPath, const TwString& fileKey) {
    std::unique_ptr<Entry> entry = std::move(it->second);
    m_entries.erase(it);
    if (entry->refCount != 0) {
        m_lockedBytes -= entry->size;
    } else {
        m_lru.erase(entry->lruPos);
        m_evictableBytes -= entry->size;
    }
    if (m_database)
        removeEntryFromDb(groupPath, fileKey);
}

void TwFileCache::setLimit(int64_t limit) {
    Guard g(m_lock);
    TW_LOG_INFO(s_log, logPrefix() << "Setting cache limit to " << limit << " bytes");
    while (used() > limit) {
        if (!evictFromLRU()) {
            TW_LOG_DEBUG2(s_log, logPrefix() << "could not reduce cache usage to new limit");
            break;
        }
    }
    m_limit = limit;
}

int TwFileCache::cleanupOldFiles(int64_t maxAgeSeconds) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Guard g(m_lock);
    std::vector<std::pair<TwDsId, TwString>> candidates;
    for (const auto& item : m_entries) {
        TwDsId groupPath;
        TwString fileKey;
        splitVersionPath(item.first, groupPath, fileKey);
        std::unique_ptr<TwFileGroup> group;
        int status = 0;
        if (!lookupFileGroup(groupPath, group, status))
            continue;
        const TwFileInfo* info = group->getFileInfo(fileKey.c_str());
        if (!info || !info->isPresentOnServer())
            continue;
        if (!isInsideCacheFolder(info->getStorageKey())) {
            TW_LOG_ERROR(s_log, logPrefix() << "cleanupOldFiles: not looking at " << info->getStorageKey()
                                            << ", which lies outside the cache folders");
            continue;
        }
        TwFileStat stat;
        if (stat.stat(fileUrlToPath(info->getStorageKey())) != 0)
            continue;
        if (now - fileTimeToSeconds(stat.getCreationTime()) > maxAgeSeconds)
            candidates.emplace_back(groupPath, fileKey);
    }
    for (const auto& candidate : candidates) {
        if (!evictFileGroup(candidate.first, candidate.second))
            continue;
        std::unique_ptr<TwFileGroup> group;
        int status = 0;
        if (lookupFileGroup(candidate.first, group, status))
            clearLocalCopy(*group, candidate.second);
    }
    return 0;
}

bool TwFileCache::isInsideCacheFolder(const TwString& storageKey) {
    if (storageKey.rfind(u"file://", 0) != 0)
        return false;
    TwLocalStorageProvider* local = TwStorageManager::instance()->getLocalStorageProvider();
    if (!local)
        return false;
    const std::string path = toUtf8(fileUrlToPath(storageKey));
    for (const TwPath& server : local->getFileServerPaths())
        if (lexicallyInsideWithoutLinks(path, toUtf8(server.getText())))
            return true;
    const std::string file = realPathOf(path);
    if (file.empty())
        return false;
    for (const TwPath& server : local->getFileServerPaths()) {
        const std::string root = realPathOf(toUtf8(server.getText()));
        if (root.empty())
            continue;
        const std::string prefix = root == "/" ? root : root + "/";
        if (file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

bool TwFileCache::unlinkFile(const TwString& storageKey) {
    TW_LOG_DEBUG2(s_log, "unlinking file at " << storageKey);
    TW_LOG_DEBUG1(s_log, "TwFileCache::unlinkFile: removeFile () ");
    if (!isInsideCacheFolder(storageKey)) {
        TW_LOG_ERROR(s_log, "unlinkFile: refusing to remove " << storageKey
                                                              << ", which lies outside the cache folders");
        return false;
    }
    try {
        TwStorageManager::instance()->remove(storageKey);
    } catch (const TwStorageException&) {
        return false;
    }
    return true;
}

void TwFileCache::saveEntryToDb(const TwDsId& groupPath, const TwString& fileKey, const TwString& storageKey,
                                const TwString& storageClass, int64_t size) {
    TwFileCacheRecord row(m_name, groupPath, fileKey, storageKey, storageClass, size);
    TwRecord record;
    row.save(record);
    std::unique_ptr<TwTxn> txn = m_database->createTxn();
    txn->start();
    const int status = m_database->saveRecord(row.getRecordPath(), record, txn.get());
    if (status != 0) {
        TW_LOG_ERROR(s_log, logPrefix() << "db error " << status << " saving cache record for file " << groupPath
                                        << ":" << fileKey);
        TW_THROW(s_log, TwDatabaseException(u"could not save file cache record"));
    }
    txn->commit();
}

void TwFileCache::removeEntryFromDb(const TwDsId& groupPath, const TwString& fileKey) {
    std::unique_ptr<TwTxn> txn = m_database->createTxn();
    txn->start();
    const int status =
        m_database->remove(TwFileCacheRecord::makeCacheRecordPath(m_name, groupPath, fileKey), txn.get());
    if (status == 1) {
        TW_LOG_ERROR(s_log, logPrefix() << "removeEntryFromDb - " << groupPath << ":" << fileKey << " not found");
        return;
    }
    if (status != 0) {
        TW_LOG_ERROR(s_log, logPrefix() << "db error " << status << " removing cache record for file " << groupPath
                                        << ":" << fileKey);
        TW_THROW(s_log, TwDatabaseException(u"could not remove file cache record"));
    }
    txn->commit();
}

void TwFileCache::handleLoadedRecord(const TwRecord& record) {
    TwFileCacheRecord row;
    try {
        row.load(record);
    } catch (const TwRecordException& e) {
        // The row is dropped; its file is left alone, as nothing says where it really lies.
        TwDsId groupPath;
        TwString fileKey;
        record.get("group_path", groupPath);
        record.get("group_key", fileKey);
        TW_LOG_ERROR(s_log, logPrefix() << "dropping unreadable cache record " << groupPath << ":" << fileKey << ": "
                                        << e.getMessage());
        if (!fileKey.empty())
            m_unloaded.push_back({groupPath, fileKey, TwString(), false});
        return;
    }
    const int64_t counter = ++s_loadCounter;
    TW_LOG_DEBUG2(s_log, logPrefix() << "initializing cache entry from DB: " << row.getGroupPath() << ":"
                                     << row.getGroupKey() << " counter=" << counter);
    const TwString storageKey = row.getStorageKey();
    if (!isInsideCacheFolder(storageKey)) {
        TW_LOG_ERROR(s_log, logPrefix() << "dropping cache record " << row.getGroupPath() << ":" << row.getGroupKey()
                                        << ", whose file " << storageKey << " lies outside the cache folders");
        m_unloaded.push_back({row.getGroupPath(), row.getGroupKey(), TwString(), false});
        return;
    }
    if (!insertUnReferenced_nomutex(row.getGroupPath(), row.getGroupKey(), storageKey, row.getStorageClass(),
                                    row.getFileSize()))
        m_unloaded.push_back({row.getGroupPath(), row.getGroupKey(), storageKey, true});
}

void TwFileCache::initFromDb() {
    if (!m_database)
        return;
    {
        TwQuery query;
        query.setPath(TwPath(u"/" + m_name, u'/'));
        TwFileCacheDbListener listener(*this);
        m_database->executeQuery(query, listener);
    }
    // Rows are removed only once the query that handed them out has ended.
    std::vector<Unloaded> unloaded;
    unloaded.swap(m_unloaded);
    for (const Unloaded& item : unloaded) {
        bool keepRecord = false;
        bool deleteFile = false;
        if (item.evict)
            deleteFile = releaseVersionForEviction(item.groupPath, item.fileKey, keepRecord);
        try {
            if (!keepRecord)
                removeEntryFromDb(item.groupPath, item.fileKey);
        } catch (const TwDatabaseException&) {
            continue;  // logged; the row stays for the next start
        }
        if (deleteFile)
            unlinkFile(item.storageKey);
    }
    TW_LOG_INFO(s_log, logPrefix() << "initialized caches from db: " << m_evictableBytes << " bytes cached");
}

void TwFileCache::getStatus(TwAuditDump& dump) {
    Guard g(m_lock);
    dump.startElement("cache");
    dump.attribute("name", toUtf8(m_name));
    dump.attribute("limit", m_limit);
    dump.attribute("locked", m_lockedBytes);
    dump.attribute("evictable", m_evictableBytes);
    dump.attribute("reserved", 0);
    if (!m_entries.empty()) {
        dump.startElement("cachedfiles");
        dump.attribute("size", m_entries.size());
        for (const auto& item : m_entries) {
            const Entry& entry = *item.second;
            dump.startElement("file");
            dump.attribute("path", toUtf8(item.first));
            dump.attributeIfNotDefault("refcount", entry.refCount, 0);
            dump.attributeIfNotDefault("pending_eviction", entry.pendingEviction, false);
            dump.attribute("size", entry.size);
            dump.attribute("key", toUtf8(entry.storageKey));
            if (!entry.storageClass.empty())
                dump.attribute("class", toUtf8(entry.storageClass));
            dump.endElement();
        }
        dump.endElement();
    }
    if (!m_reservations.empty()) {
        dump.startElement("reserve");
        dump.attribute("size", m_reservations.size());
        for (const auto& item : m_reservations) {
            dump.startElement("file");
            dump.attribute("path", toUtf8(item.first));
            dump.attribute("size", item.second);
            dump.endElement();
        }
        dump.endElement();
    }
    if (!m_lru.empty()) {
        dump.startElement("lru");
        dump.attribute("size", m_lru.size());
        for (const TwString& path : m_lru) {
            dump.startElement("file");
            dump.attribute("path", toUtf8(path));
            dump.endElement();
        }
        dump.endElement();
    }
    dump.endElement();
}
