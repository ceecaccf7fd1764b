#pragma once
// A file cache over real files: a cache folder that the local storage provider serves, a local
// volume on "lvol.db" reached through a session (the cache's own and one for the test), and
// "filecache.db" made by the cache database schema.
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "FileTestSupport.h"
#include "TwAuditDump.h"
#include "TwClientCacheDbSchema.h"
#include "TwClientVolumeDbSchema.h"
#include "TwDatastoreSession.h"
#include "TwFileCache.h"
#include "TwFileGroup.h"
#include "TwLocalStorageTestSupport.h"
#include "TwLocalVolume.h"
#include "TwSessionTestSupport.h"
#include "TwQuota.h"
#include "TwTask.h"

namespace cachetest {

struct CacheFixture {
    explicit CacheFixture(bool withDatabase = true) {
        dir.mkdirs("cache/tw/3");
        volume = std::make_unique<TwLocalVolume>();
        std::unique_ptr<TwDatabase> volumeDb = TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'));
        volumeDb->close();  // the volume opens it
        volume->setDatabase(std::move(volumeDb));
        volume->setVolumeId(3);
        volume->setServer(true);
        volume->open();
        session = newSession();
        // A server volume keeps the quota usage of each bucket that holds file groups.
        TwResourceMetrics metrics;
        metrics.setPath(TwDsIdManager::instance().getQuotaDsId(3));
        session->saveObject(metrics, 0);
        if (withDatabase)
            database = TwClientCacheDbSchema().initDb(TwPath(dir.tw("filecache.db"), u'/'));
        cache = makeCache(-1);
    }
    ~CacheFixture() {
        cache.reset();
        if (database)
            database->close();
    }

    std::unique_ptr<TwDatastoreSession> newSession() {
        auto s = std::make_unique<TwDatastoreSession>(volume.get(), TwThreadTaskManager::instance());
        s->open(sessiontest::superToken());
        return s;
    }
    std::unique_ptr<TwFileCache> makeCache(int64_t limit) {
        return std::make_unique<TwFileCache>(u"small_file", limit, database.get(), newSession());
    }

    // A file of size bytes in the cache folder, for the version key of group /tw/3/<name>.
    TwString file(const std::string& name, const std::string& key, size_t size) {
        const std::string relative = "cache/tw/3/" + name + "." + key;
        dir.write(relative, std::string(size, 'x'));
        return u"file://" + dir.tw(relative);
    }
    bool exists(const TwString& storageKey) { return ::access(toUtf8(storageKey.substr(7)).c_str(), F_OK) == 0; }

    // Saves the group /tw/3/<name> with one global version holding a local copy at storageKey.
    void saveGroup(const std::string& name, const char16_t* key, const TwString& storageKey, bool onServer) {
        TwFileGroup group;
        group.setPath(TwDsId(u"/tw/3/" + fromUtf8(name)));
        TwFileInfo info(u"small_file");
        info.setHaveLocalCopy(true);
        info.setStorageKey(storageKey);
        info.setPresentOnServer(onServer);
        group.addGlobalFile(key, info);
        ASSERT_EQ(session->saveObject(group, 0), 0);
    }
    std::unique_ptr<TwFileGroup> loadGroup(const std::string& name) {
        std::unique_ptr<TwDatastoreObject> object;
        if (session->getObject(TwPath(u"/tw/3/" + fromUtf8(name)), object) != 0)
            return nullptr;
        return std::unique_ptr<TwFileGroup>(dynamic_cast<TwFileGroup*>(object.release()));
    }

    // The cache's status report as the audit dump writes it.
    std::string status(TwFileCache& c) {
        const std::string path = dir.native("status.xml");
        ::unlink(path.c_str());
        {
            TwAuditDump dump;
            dump.open(fromUtf8(path));
            c.getStatus(dump);
        }
        return readFile(path);
    }

    ScratchDir dir;
    twtest::LocalStorageScope storage{dir.tw("cache")};
    std::unique_ptr<TwLocalVolume> volume;
    std::unique_ptr<TwDatastoreSession> session;
    std::unique_ptr<TwDatabase> database;
    std::unique_ptr<TwFileCache> cache;
};

// The totals of a status report: locked + evictable, and the entry sizes plus reservations.
inline void totalsOf(const std::string& status, int64_t& used, int64_t& held) {
    std::smatch m;
    used = 0;
    held = 0;
    if (std::regex_search(status, m, std::regex("locked=\"(-?\\d+)\" evictable=\"(-?\\d+)\"")))
        used = std::stoll(m[1]) + std::stoll(m[2]);
    const std::regex sized("<file path=\"[^\"]*\"[^>]* size=\"(\\d+)\"");
    for (auto it = std::sregex_iterator(status.begin(), status.end(), sized); it != std::sregex_iterator(); ++it)
        held += std::stoll((*it)[1]);
}

}  // namespace cachetest
