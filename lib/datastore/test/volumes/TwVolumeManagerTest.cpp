// The volume manager over real local volumes: SQLite volume databases made by the volume
// database schema, and in-memory databases in server mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwAuthHandler.h"
#include "TwAuthManager.h"
#include "TwClientVolumeDbSchema.h"
#include "TwConfig.h"
#include "TwConfigElement.h"
#include "TwDatabase.h"
#include "TwDatastoreAllocator.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLog.h"
#include "TwLoginInfo.h"
#include "TwLoginManager.h"
#include "TwMemDatabase.h"
#include "TwPruneCheck.h"
#include "TwTestVolume.h"
#include "TwServerAddress.h"
#include "TwUser.h"
#include "TwVolumeManager.h"

namespace {

const char* const kLog = "datastore.volume_manager";

// A server volume over an in-memory database with a fixed id.
TwLocalVolume* serverVolume(int32_t id, bool assignNewUsers = false) {
    auto* volume = new TwLocalVolume();
    volume->setDatabase(std::make_unique<TwMemDatabase>());
    volume->setVolumeId(id);
    volume->setServer(true);
    volume->setAssignNewUsers(assignNewUsers);
    return volume;
}

std::string address(const void* p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

// Counts how often the login manager reaches the datastore through it.
class CountingLoginStore : public TwLoginStore {
public:
    bool openSession() override {
        ++opened;
        return true;
    }
    void closeSession() override {}
    int getSavedLogin(TwLoginInfo&) override { return 1; }
    int saveLogin(const TwLoginInfo&) override { return 0; }
    std::atomic<int> opened{0};
};

// A manager of the test's own, stopped at the end; the login manager is put back as new.
struct ManagerFixture {
    ManagerFixture() {
        TwLoginManagerTestAccess::reset();
        manager.setLoginStore(&store);
    }
    ~ManagerFixture() {
        manager.stop();
        TwLoginManager::instance().enableDatastoreAccess(nullptr);
        TwLoginManagerTestAccess::reset();
    }
    // The text of the configuration failure, "" when it loads.
    std::string configure(const std::string& body) {
        TwConfigManager config;
        try {
            config.loadString(fromUtf8("<config><volume_manager>" + body + "</volume_manager></config>"), &manager,
                              false, false, TwConfigManager::LOCAL);
        } catch (const TwConfigElementException& e) {
            return toUtf8(e.getMessage());
        }
        return "";
    }
    TwLocalVolume* localAt(const char16_t* mountPoint) {
        return dynamic_cast<TwLocalVolume*>(manager.getConfiguredVolume(TwPath(mountPoint, u'/')));
    }

    CountingLoginStore store;
    TwVolumeManager manager{false};
};

TEST(TwVolumeManager, TheDesktopSequenceMountsTheClientVolumeAtTheRoot) {
    ManagerFixture f;
    lvtest::GivingLoginHandler handler;
    ASSERT_TRUE(handler.loadLogin());

    ScratchDir dir;
    TwClientVolumeDbSchema schema;
    auto* volume = new TwLocalVolume();
    volume->setDatabase(schema.initDb(TwPath(dir.tw("lvol.db"), u'/')));
    volume->setVolumeId(3);
    volume->setServer(false);

    test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
    f.manager.setServerType(u"volume");
    f.manager.addVolume(TwPath(u"/", u'/'), volume);
    EXPECT_EQ(nullptr, f.manager.getMountedVolume(TwPath(u"/", u'/')));  // nothing mounted before start
    f.manager.start();

    EXPECT_EQ(u"volume", f.manager.getServerType());
    EXPECT_TRUE(volume->isOpen());
    EXPECT_EQ(volume, f.manager.getMountedVolume(TwPath(u"/", u'/')));
    EXPECT_EQ(volume, f.manager.getBucketVolume(TwDsIdManager::instance().getRootBucket()));
    EXPECT_TRUE(log.contains("auto-mapping root bucket"));
    EXPECT_EQ(0u, f.manager.getUserVolumeCount());
    EXPECT_EQ(volume, f.manager.getVolumeById(3));
    EXPECT_EQ(1, f.store.opened.load());
    EXPECT_TRUE(dir.exists("lvol.db/default_db.sqlite"));

    // A second start opens nothing and tells nobody.
    f.manager.start();
    EXPECT_EQ(1u, log.count("opening local volume"));
    EXPECT_EQ(1, f.store.opened.load());
}

TEST(TwVolumeManager, AFailedOpenStopsStartWithTheEarlierVolumesMounted) {
    ManagerFixture f;
    TwLocalVolume* first = serverVolume(1);
    f.manager.addVolume(TwPath(u"/a", u'/'), first);
    f.manager.addVolume(TwPath(u"/b", u'/'), serverVolume(0));  // a server volume needs an id
    f.manager.addVolume(TwPath(u"/c", u'/'), serverVolume(3));
    EXPECT_THROW(f.manager.start(), TwVolumeException);
    EXPECT_EQ(first, f.manager.getMountedVolume(TwPath(u"/a", u'/')));
    EXPECT_EQ(nullptr, f.manager.getMountedVolume(TwPath(u"/b", u'/')));
    EXPECT_FALSE(f.manager.getConfiguredVolume(TwPath(u"/c", u'/'))->isOpen());
    EXPECT_FALSE(f.manager.areLocalVolumesOpened());
    EXPECT_EQ(0, f.store.opened.load());

    // A new start opens what is left from the failed volume on; the open one is not opened again.
    {
        test::LogCapture log(kLog, TW_LEVEL_INFO);
        EXPECT_THROW(f.manager.start(), TwVolumeException);
        EXPECT_EQ(0u, log.count("opening local volume " + address(first)));
        EXPECT_EQ(1u, log.count("opening local volume"));
    }

    // Stopping deletes every volume; the manager stays marked as it was.
    f.manager.stop();
    EXPECT_EQ(0u, f.manager.getConfiguredVolumeCount());
    EXPECT_EQ(nullptr, f.manager.getVolumeById(1));
}

TEST(TwVolumeManager, AReplacedBootstrapAddressStaysReadable) {
    ManagerFixture f;
    test::LogCapture log(kLog, TW_LEVEL_INFO);
    f.manager.setDefaultBootstrapAddress(TwServerAddress(u"sync.example.com", 443, true));
    EXPECT_EQ(u"sync.example.com:443", f.manager.getBootstrapAddress().getText());
    f.manager.setBootstrapAddress(TwServerAddress(u"a.example.com", 1, false));
    const TwServerAddress& held = f.manager.getBootstrapAddress();
    f.manager.setBootstrapAddress(TwServerAddress(u"b.example.com", 2, true));
    EXPECT_TRUE(log.contains("overriding bootstrap addr"));
    EXPECT_EQ(u"a.example.com:1", held.getText());  // the reference a caller was given
    EXPECT_EQ(u"b.example.com:2", f.manager.getBootstrapAddress().getText());
    EXPECT_TRUE(f.manager.getBootstrapAddress().getSsl());
}

// A volume of a server that its maker connected: not local, with an id of its own.
class ServerSideDouble : public twtest::TestVolume {
public:
    bool isLocal() override { return false; }
    uint64_t getVolumeId() override { return 31; }
};

TEST(TwVolumeManager, VolumesOpenedByTheirMakersAreMountedOnce) {
    ManagerFixture f;
    auto* remote = new ServerSideDouble();
    remote->setAssignNewUsers(true);
    auto* local = new twtest::TestVolume();
    f.manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/'), remote);
    f.manager.addVolume(TwPath(u"/tw/8", u'/'), local);
    f.manager.start();
    f.manager.start();
    EXPECT_EQ(1u, f.manager.getUserVolumeCount());
    EXPECT_EQ(local, f.manager.getMountedVolume(TwPath(u"/tw/8", u'/')));
    std::vector<int32_t> assigned = TwDatastoreAllocator::instance().getVolumes();
    EXPECT_EQ(1, std::count(assigned.begin(), assigned.end(), 31));
    f.manager.stop();
    assigned = TwDatastoreAllocator::instance().getVolumes();
    EXPECT_EQ(0, std::count(assigned.begin(), assigned.end(), 31));
}

TEST(TwVolumeManager, WithoutAnElementNothingIsConfigured) {
    ManagerFixture f;
    TwConfigManager config;
    config.loadString(u"<config/>", &f.manager, false, false, TwConfigManager::LOCAL);
    EXPECT_EQ(0u, f.manager.getConfiguredVolumeCount());
    EXPECT_EQ(u"", f.manager.getServerType());
    EXPECT_EQ(256000, f.manager.getMaxRecordSize());
}

TEST(TwVolumeManager, ReadsLocalVolumesFromTheElement) {
    ManagerFixture f;
    test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
    EXPECT_EQ("", f.configure("<local_volume mount_point='/' id='5' server='true' cache_size_kb='2048'>"
                              "<database type='MemDb'/></local_volume>"
                              "<local_volume mount_point='/' id='6' server='true'><database type='MemDb'/></local_volume>"
                              "<local_volume mount_point='/tw/5' assign_new_users='false' search_cache_size_kb='7'"
                              " share_bucket_chid='false'/>"));
    EXPECT_EQ(u"volume", f.manager.getServerType());
    EXPECT_TRUE(log.contains("maximum record size is 256000 bytes"));
    EXPECT_EQ(256000, f.manager.getMaxRecordSize());
    EXPECT_TRUE(log.contains("local volume already mounted at path /"));
    EXPECT_EQ(2u, f.manager.getConfiguredVolumeCount());

    TwLocalVolume* root = f.localAt(u"/");
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(5u, root->getVolumeId());
    EXPECT_TRUE(root->isServer());
    ASSERT_NE(nullptr, dynamic_cast<TwMemDatabase*>(root->getDatabase()));
    EXPECT_EQ(2048 * 1024, root->getSearchCacheSizeBytes());  // the membership cache size, not 4096000

    TwLocalVolume* other = f.localAt(u"/tw/5");
    ASSERT_NE(nullptr, other);
    EXPECT_FALSE(other->isServer());
    EXPECT_FALSE(other->getAssignNewUsers());
    EXPECT_EQ(nullptr, other->getDatabase());
    EXPECT_EQ(7 * 1024, other->getSearchCacheSizeBytes());
}

TEST(TwVolumeManager, ServerAndClientVolumesGetTheirOwnPruneChecks) {
    ManagerFixture f;
    ASSERT_EQ("", f.configure("<local_volume mount_point='/s' server='true'/><local_volume mount_point='/c'/>"));
    struct Case {
        const char16_t* mountPoint;
        bool server;
        const char* field;
    };
    for (const Case& c : {Case{u"/s", true, "pruned_versions"}, Case{u"/c", false, "client_pruned_versions"}}) {
        SCOPED_TRACE(toUtf8(c.mountPoint));
        TwLocalVolume* volume = f.localAt(c.mountPoint);
        ASSERT_NE(nullptr, volume);
        ASSERT_EQ(1u, volume->getPruningCallbacks().size());
        ASSERT_EQ(1u, volume->getFileFilterCallbacks().size());
        const auto& entry = volume->getPruningCallbacks()[0];
        EXPECT_EQ(u"TwFileGroup", entry.first.getTypeName());
        EXPECT_TRUE(entry.first.isA(u"TwDatastoreObject"));
        auto* pruning = dynamic_cast<TwPruningCallback*>(entry.second.get());
        ASSERT_NE(nullptr, pruning);
        EXPECT_EQ(c.field, pruning->getField().name);
        EXPECT_EQ(c.server, pruning->getDeleteStoredData());
        EXPECT_EQ(c.server, pruning->getRecordHistory());
        std::unique_ptr<TwPruneCheck> check = pruning->getFactory().create();
        EXPECT_EQ(c.server, dynamic_cast<TwServerPruneCheck*>(check.get()) != nullptr);
        EXPECT_EQ(!c.server, dynamic_cast<TwClientPruneCheck*>(check.get()) != nullptr);
        const auto& filterEntry = volume->getFileFilterCallbacks()[0];
        EXPECT_EQ(u"TwFileGroup", filterEntry.first.getTypeName());
        auto* filter = dynamic_cast<TwFileFilterCallback*>(filterEntry.second.get());
        ASSERT_NE(nullptr, filter);
        EXPECT_EQ(c.field, filter->getField().name);
        EXPECT_EQ(!c.server, filter->getField().isClient != 0);
    }
}

class FilterProvider : public TwFileFilterCallbackProvider {
public:
    std::unique_ptr<TwFileFilterCallback> createCallback() override {
        return std::make_unique<TwFileFilterCallback>(TwPrunedVersionsField{"extra", 1});
    }
    TwObjectType getObjectType() override { return TwObjectType(u"TwExtra.TwDatastoreObject"); }
};

class PruningProvider : public TwPruningCallbackProvider {
public:
    std::unique_ptr<TwPruningCallback> createCallback() override {
        return std::make_unique<TwPruningCallback>(std::make_unique<TwBasicPruneCheckFactory<TwClientPruneCheck>>(),
                                                   TwPrunedVersionsField{"extra", 1}, false, false);
    }
    TwObjectType getObjectType() override { return TwObjectType(u"TwExtra.TwDatastoreObject"); }
};

TEST(TwVolumeManager, ProvidersAddTheirCallbacksAfterTheFileGroupOnes) {
    ManagerFixture f;
    f.manager.addFileFilterCallbackProvider(std::make_unique<FilterProvider>());
    f.manager.addPruningCallbackProvider(std::make_unique<PruningProvider>());
    ASSERT_EQ("", f.configure("<local_volume mount_point='/'/>"));
    TwLocalVolume* volume = f.localAt(u"/");
    ASSERT_NE(nullptr, volume);
    ASSERT_EQ(2u, volume->getFileFilterCallbacks().size());
    ASSERT_EQ(2u, volume->getPruningCallbacks().size());
    EXPECT_EQ(u"TwFileGroup", volume->getFileFilterCallbacks()[0].first.getTypeName());
    EXPECT_EQ(u"TwExtra", volume->getFileFilterCallbacks()[1].first.getTypeName());
    EXPECT_EQ(u"TwExtra", volume->getPruningCallbacks()[1].first.getTypeName());
    // A volume handed in gets none.
    auto* handed = serverVolume(5);
    f.manager.addVolume(TwPath(u"/h", u'/'), handed);
    EXPECT_TRUE(handed->getPruningCallbacks().empty());
}

TEST(TwVolumeManager, AddingRefusesABusyMountPointAndDropsAKnownId) {
    ManagerFixture f;
    test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
    f.manager.addVolume(TwPath(u"/a", u'/'), serverVolume(4));
    try {
        f.manager.addVolume(TwPath(u"/a", u'/'), serverVolume(8));
        FAIL() << "a second volume at one mount point";
    } catch (const TwConfigElementException& e) {
        EXPECT_EQ(u"invalid volume configuration", e.getMessage());
    }
    EXPECT_TRUE(log.contains("duplicate volume configuration for mount point /a"));
    f.manager.addVolume(TwPath(u"/b", u'/'), serverVolume(4));
    EXPECT_TRUE(log.contains("volume 4 already configured"));
    // Several user volumes share their mount point.
    f.manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/'), serverVolume(11));
    f.manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/'), serverVolume(12));
    EXPECT_EQ(3u, f.manager.getConfiguredVolumeCount());
    EXPECT_EQ(nullptr, f.manager.getConfiguredVolume(TwPath(u"/b", u'/')));
}

TEST(TwVolumeManager, UserVolumesAreNotMountPoints) {
    ManagerFixture f;
    f.manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/'), serverVolume(11));
    f.manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/'), serverVolume(12));
    f.manager.addVolume(TwPath(u"/Users/*/x", u'/'), serverVolume(13));
    f.manager.addVolume(TwPath(u"/Users", u'/'), serverVolume(14));
    f.manager.start();
    EXPECT_EQ(3u, f.manager.getUserVolumeCount());
    EXPECT_EQ(nullptr, f.manager.getMountedVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/')));
    EXPECT_NE(nullptr, f.manager.getMountedVolume(TwPath(u"/Users", u'/')));
    for (int32_t id : {11, 12, 13, 14})
        EXPECT_NE(nullptr, f.manager.getVolumeById(id)) << id;
}

TEST(TwVolumeManager, MountBindsABucketOnce) {
    ManagerFixture f;
    std::unique_ptr<TwLocalVolume> a(serverVolume(21));
    std::unique_ptr<TwLocalVolume> b(serverVolume(22));
    test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
    f.manager.mount(TwPath(u"/tw/42", u'/'), a.get());
    f.manager.mount(TwPath(u"/tw/42/x", u'/'), a.get());
    EXPECT_TRUE(log.contains("volume already mounted"));
    try {
        f.manager.mount(TwPath(u"/tw/42", u'/'), b.get());
        FAIL() << "a bucket bound to another volume";
    } catch (const TwDatastoreException& e) {
        EXPECT_EQ(u"volume already mounted", e.getMessage());
    }
    EXPECT_TRUE(log.contains("volume already mounted at bucket 42"));
    EXPECT_EQ(a.get(), f.manager.getBucketVolume(42));
    f.manager.stop();
}

// With "/" and "/tw/5" mounted: the deepest mount point that contains the path.
TEST(TwVolumeManager, ResolvesPathsByTheDeepestMountPoint) {
    ManagerFixture f;
    TwLocalVolume* root = serverVolume(1);
    TwLocalVolume* five = serverVolume(2);
    f.manager.addVolume(TwPath(u"/tw/5", u'/'), five);
    f.manager.addVolume(TwPath(u"/", u'/'), root);
    f.manager.start();
    struct Case {
        const char16_t* path;
        TwVolume* volume;
    };
    for (const Case& c : {Case{u"/tw/5/x", five}, Case{u"/tw/5", five}, Case{u"/tw/50/x", root},
                          Case{u"/tw/7/y", root}, Case{u"/TW/5/x", root}, Case{u"/", root}}) {
        EXPECT_EQ(c.volume, f.manager.getVolume(TwPath(c.path, u'/'))) << toUtf8(c.path);
    }
    try {
        f.manager.getVolume(TwPath(u"x", u'/'));
        FAIL() << "a relative path";
    } catch (const TwVolumeException& e) {
        EXPECT_EQ(u"Volume not found for path 'x'", e.getMessage());
    }
}

TEST(TwVolumeManager, ACaseVariantOfAMountPointIsNotInsideIt) {
    ManagerFixture f;
    f.manager.addVolume(TwPath(u"/Data", u'/'), serverVolume(1));
    f.manager.start();
    EXPECT_NE(nullptr, f.manager.getVolume(TwPath(u"/Data/x", u'/')));
    EXPECT_THROW(f.manager.getVolume(TwPath(u"/data/x", u'/')), TwVolumeException);
}

TEST(TwVolumeManager, WithUserVolumesOnlyTheBucketMapAnswersForBuckets) {
    ManagerFixture f;
    TwLocalVolume* root = serverVolume(1);
    f.manager.addVolume(TwPath(u"/", u'/'), root);
    f.manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/'), serverVolume(9));
    f.manager.start();
    test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
    EXPECT_EQ(nullptr, f.manager.getVolume(TwPath(u"/tw/42/x", u'/')));
    EXPECT_TRUE(log.contains("volume not found for path /tw/42/x"));
    EXPECT_EQ(root, f.manager.getVolume(TwPath(u"/tw/0/x", u'/')));
    EXPECT_EQ(root, f.manager.getVolume(TwPath(u"/", u'/')));
    // The root bucket was bound when "/" was mounted.
    EXPECT_EQ(root, f.manager.getVolume(TwPath(u"/tw/1/x", u'/')));
    EXPECT_EQ(nullptr, f.manager.getVolumeById(99));
}

// Answers owner lookups of the test's domain: users by id with their volume id; counts the
// lookups and, when asked, holds each one until that many are under way.
class OwnerHandler : public TwAuthHandler {
public:
    int authenticate(const TwAuthCredentials&, TwAuthToken&) override { return 4; }
    bool getUserByName(const char16_t*, TwUser*&) override { return false; }
    bool getUserById(uint32_t userId, TwUser*& user) override {
        std::unique_lock<std::mutex> g(m_lock);
        ++userLookups;
        m_changed.notify_all();
        m_changed.wait_for(g, std::chrono::seconds(10), [&] { return userLookups >= holdUntil; });
        const auto it = users.find(int32_t(userId));
        if (it == users.end())
            return false;
        user = new TwUser();
        user->setUserId(it->first);
        user->setVolumeId(it->second);
        return true;
    }
    bool getOrgById(uint32_t orgId, TwOrganization*& organization) override {
        std::lock_guard<std::mutex> g(m_lock);
        const auto it = orgs.find(int32_t(orgId));
        if (it == orgs.end())
            return false;
        organization = new TwOrganization(it->first, it->second);
        return true;
    }
    bool getUserByDisplayName(const char16_t*, TwUser*&) override { return false; }
    bool createUser(TwUser*) override { return false; }
    bool updateUser(TwUser*) override { return false; }
    bool deleteUser(TwUser*, bool) override { return false; }
    bool createOrganization(TwOrganization*) override { return false; }
    bool updateOrganization(TwOrganization*) override { return false; }

    std::map<int32_t, int32_t> users;
    std::map<int32_t, int32_t> orgs;
    int userLookups = 0;
    int holdUntil = 0;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

// A manager with user volumes 9 and 10 mounted and the handler registered for its domain.
struct MapFixture : ManagerFixture {
    explicit MapFixture(const char16_t* domain) : domain(domain) {
        manager.setAccountDomain(domain);
        TwAuthManager::instance()->addHandler(domain, &handler);
        manager.addVolume(TwPath(u"/", u'/'), serverVolume(1));
        nine = serverVolume(9);
        manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/'), nine);
        manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/'), serverVolume(10));
        manager.start();
    }
    ~MapFixture() { TwAuthManager::instance()->removeHandler(domain); }

    const char16_t* domain;
    OwnerHandler handler;
    TwLocalVolume* nine = nullptr;
};

TEST(TwVolumeManager, MapBucketBindsThroughTheOwnersVolumeId) {
    MapFixture f(u"mapbucket.bind");
    f.handler.users[42] = 9;
    f.handler.orgs[43] = 10;
    test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
    EXPECT_EQ(f.nine, f.manager.mapBucket(42));
    EXPECT_TRUE(log.contains("mapBucket: bucket id 42 maps to volume id 9"));
    EXPECT_EQ(f.nine, f.manager.mapBucket(42));
    EXPECT_EQ(1, f.handler.userLookups);
    EXPECT_EQ(f.nine, f.manager.getVolume(TwPath(u"/tw/42/x", u'/')));
    // An organization's bucket.
    EXPECT_EQ(f.manager.getVolumeById(10), f.manager.mapBucket(43));
}

TEST(TwVolumeManager, MapBucketGivesNullWhenTheBucketCannotBeMapped) {
    MapFixture f(u"mapbucket.fail");
    {
        test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
        EXPECT_EQ(nullptr, f.manager.mapBucket(42));
        EXPECT_TRUE(log.contains("mapBucket: user or organization record not found for ID 42"));
        EXPECT_TRUE(log.contains("mapBucket: bucket 42 is not mapped to a volume"));
    }
    f.manager.stop();
    // Volume 9 is configured again but not mounted before start.
    f.manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint, u'/'), serverVolume(9));
    f.handler.users[42] = 9;
    {
        test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
        EXPECT_EQ(nullptr, f.manager.mapBucket(42));
        EXPECT_TRUE(log.contains("volume not found at ID 9"));
        EXPECT_TRUE(log.contains("mapBucket: bucket 42 maps to unmounted volume with id 9"));
        EXPECT_EQ(nullptr, f.manager.getBucketVolume(42));
    }
    {
        // A domain without a handler: the authentication manager's exception stays inside.
        f.manager.setAccountDomain(u"mapbucket.nobody");
        test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
        EXPECT_EQ(nullptr, f.manager.mapBucket(44));
        EXPECT_TRUE(log.contains("exception mapping bucket 44: invalid domain"));
    }
}

TEST(TwVolumeManager, TwoThreadsMappingOneBucketMakeOneBinding) {
    MapFixture f(u"mapbucket.race");
    f.handler.users[42] = 9;
    f.handler.holdUntil = 2;  // both lookups run before either binds
    test::LogCapture log(kLog, TW_LEVEL_DEBUG2);
    TwVolume* results[2] = {nullptr, nullptr};
    std::thread a([&] { results[0] = f.manager.mapBucket(42); });
    std::thread b([&] { results[1] = f.manager.mapBucket(42); });
    a.join();
    b.join();
    EXPECT_EQ(f.nine, results[0]);
    EXPECT_EQ(f.nine, results[1]);
    EXPECT_EQ(2, f.handler.userLookups);
    EXPECT_EQ(1u, log.count("mapBucket: preempted"));
    EXPECT_EQ(f.nine, f.manager.getBucketVolume(42));
}

TEST(TwVolumeManagerThreadSafety, MapBucketMountAndResolutionFromSeveralThreads) {
    MapFixture f(u"mapbucket.threads");
    for (int32_t bucket = 100; bucket < 140; ++bucket)
        f.handler.users[bucket] = 9 + bucket % 2;
    std::vector<std::unique_ptr<TwLocalVolume>> extra;
    for (int32_t i = 0; i < 4; ++i)
        extra.emplace_back(serverVolume(200 + i));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t bucket = 100; bucket < 140; ++bucket) {
                TwVolume* volume = f.manager.mapBucket(bucket);
                if (!volume || volume->getVolumeId() != uint64_t(9 + bucket % 2))
                    ++failures;
                if (f.manager.getVolume(TwPath(u"/tw/" + fromUtf8(std::to_string(bucket)) + u"/x", u'/')) != volume)
                    ++failures;
            }
        });
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < 40; ++i) {
                const int32_t bucket = 1000 + t * 100 + i;
                f.manager.mount(TwPath(u"/tw/" + fromUtf8(std::to_string(bucket)), u'/'), extra[t].get());
                if (f.manager.getBucketVolume(bucket) != extra[t].get())
                    ++failures;
                f.manager.getVolumeById(9);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    f.manager.stop();
}

// The configuration manager configures the volume manager under its own lock, and a volume's
// parts unregister from it as the volume goes: unmounting must not hold the manager's lock then,
// or a load on one thread and a stop on another wait for each other for ever.
TEST(TwVolumeManagerThreadSafety, ConfigurationLoadsAndStopsTakeTheLocksInOneOrder) {
    ManagerFixture f;
    std::atomic<bool> done{false};
    std::thread loader([&] {
        while (!done)
            TwConfigManager::instance().loadString(u"<config/>", &f.manager, false, false, TwConfigManager::LOCAL);
    });
    for (int32_t i = 0; i < 20; ++i) {
        f.manager.addVolume(TwPath(u"/v", u'/'), serverVolume(300 + i));
        f.manager.start();
        f.manager.stop();
    }
    done = true;
    loader.join();
    EXPECT_EQ(0u, f.manager.getConfiguredVolumeCount());
}

}  // namespace
