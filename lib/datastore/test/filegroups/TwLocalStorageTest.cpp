// The local storage provider: keys of file versions and local paths, the file-server pool,
// reads and removals of missing files, the refusal of writes and removals outside the pool or
// of keys that name no version, and the owner's file server when the pool has several paths.
#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "TwAuthManager.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLocalStorage.h"
#include "TwSessionTestSupport.h"
#include "TwTestSupport.h"
#include "TwUser.h"

namespace {

std::unique_ptr<TwFileGroup> group(const char16_t* path) {
    auto g = std::make_unique<TwFileGroup>();
    g->setPath(TwDsId(path));
    return g;
}

TEST(TwLocalStorageProvider, VersionKeysGoBelowTheFileServerAndTheNamedCache) {
    TwLocalStorageProvider provider;
    EXPECT_EQ(provider.getName(), u"local");
    EXPECT_EQ(provider.getScheme(), u"file://");
    provider.addFileServerPath(TwPath(u"/srv/store"));
    TwFileGroup& g = *group(u"/tw/7/abc").release();
    std::unique_ptr<TwFileGroup> owner(&g);
    struct Case {
        const char16_t* cacheName;  // null: the group lacks the version
        const char16_t* key;
    } cases[] = {{nullptr, u"file:///srv/store/tw/7/abc.!3_12"},
                 {u"Cache None", u"file:///srv/store/tw/7/abc.!3_12"},
                 {u"Thumbs", u"file:///srv/store/Thumbs/tw/7/abc.!3_12"}};
    for (const Case& c : cases) {
        std::unique_ptr<TwFileGroup> versioned = group(u"/tw/7/abc");
        if (c.cacheName) {
            TwFileInfo info;
            info.setCacheName(c.cacheName);
            versioned->addGlobalFile(u"!3_12", info);
        }
        TwString key, storageClass = u"x";
        EXPECT_EQ(provider.createStorageKey(*versioned, u"!3_12", nullptr, key, storageClass, nullptr), 0);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(storageClass, u"");
    }

    // A missing group path or version key fails with 1, thrown or returned.
    TwFileGroup unset;
    TwString key;
    TwString storageClass;
    try {
        provider.createStorageKey(unset, u"!3_12", nullptr, key, storageClass, nullptr);
        ADD_FAILURE() << "no throw";
    } catch (const TwStorageException& e) {
        EXPECT_EQ(e.getStatus(), 1);
        EXPECT_EQ(e.getMessage(), u"createStorageKey: filegroup dsid not initialized");
    }
    provider.setExceptions(false);
    twtest::MessageCapture log("datastore.storage.manager", TW_LEVEL_ERROR);
    EXPECT_EQ(provider.createStorageKey(g, TwString(), nullptr, key, storageClass, nullptr), 0);
    EXPECT_TRUE(log.hasErrorLine("TwStorage.cpp", "createStorageKey: uninitialized fileInfoKey, status 1"));
    EXPECT_EQ(provider.createStorageKey(42, TwDsId(), key, storageClass), 1);
    EXPECT_TRUE(log.hasErrorLine("TwStorage.cpp", "createStorageKey: photo dsid not initialized, status 1"));

    key.clear();
    EXPECT_EQ(provider.createStorageKey(42, TwDsId(u"/tw/7/photo1"), key, storageClass), 0);
    EXPECT_EQ(key, u"file:///srv/store/printStorage/42/photo1");
}

TEST(TwLocalStorageProvider, FileKeysOfLocalPaths) {
    TwLocalStorageProvider provider;
    const TwString relative = u"file://" + makeAbsoluteFromCurrentDirectory(TwPath(u"a/b.txt")).getText();
    struct Case {
        const char16_t* path;
        TwString key;
    } cases[] = {{u"/srv/store", u"file:///srv/store"}, {u"C:/store", u"file:///C:/store"}, {u"a/b.txt", relative}};
    for (const Case& c : cases) {
        TwString key;
        EXPECT_EQ(provider.buildFileKey(TwPath(c.path), key), 0);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(TwStorageManager::instance()->createFileStorageKey(TwPath(c.path), key), 0);
        EXPECT_EQ(key, c.key);
    }
    TwString kept = u"kept";
    EXPECT_EQ(provider.buildFileKey(TwPath(), kept), TW_SSTATUS_INVALID_KEY);
    EXPECT_EQ(kept, u"kept");
}

TEST(TwLocalStorageProvider, ThePoolHandsOutItsPathsInTurn) {
    TwLocalStorageProvider provider;
    twtest::MessageCapture log("storage.local", TW_LEVEL_DEBUG2);
    EXPECT_TRUE(provider.allocateFileServer().isEmpty());
    EXPECT_TRUE(sessiontest::logged(log, "No file servers configured"));
    EXPECT_THROW(provider.getDefaultFilePath(), TwStorageException);

    provider.addFileServerPath(TwPath(u"/a"));
    EXPECT_EQ(provider.allocateFileServer(), TwPath(u"/a"));
    EXPECT_EQ(provider.allocateFileServer(), TwPath(u"/a"));
    provider.addFileServerPath(TwPath(u"/b"));
    provider.addFileServerPath(TwPath(u"/a"));
    EXPECT_TRUE(sessiontest::logged(log, "File server path /a already added"));
    EXPECT_EQ(provider.getFileServerPoolSize(), 2);
    std::vector<TwPath> turns;
    for (int i = 0; i < 4; ++i)
        turns.push_back(provider.allocateFileServer());
    EXPECT_EQ(turns, (std::vector<TwPath>{TwPath(u"/b"), TwPath(u"/a"), TwPath(u"/b"), TwPath(u"/a")}));
    EXPECT_EQ(provider.getDefaultFilePath(), TwPath(u"/a"));
    EXPECT_TRUE(provider.isFileServerPath(TwPath(u"/b")));
    EXPECT_FALSE(provider.isFileServerPath(TwPath(u"/c")));

    // The first pool operation checks the capacity, the next ones within 600 s do not.
    TwLocalStorageProvider fresh;
    log.clear();
    fresh.addFileServerPath(TwPath(u"/a"));
    fresh.addFileServerPath(TwPath(u"/b"));
    fresh.allocateFileServer();
    int checks = 0;
    for (const std::string& m : log.messages())
        checks += m.rfind("checking capacity of file server at path ", 0) == 0;
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(sessiontest::logged(log, "server at /a is 0 percent full"));

    struct Limit {
        unsigned value;
        const char* line;
    } limits[] = {{0, "File server utilization out of bounds, should be (0-100]: 0"},
                  {101, "File server utilization out of bounds, should be (0-100]: 101"},
                  {100, "Setting file server utilization limit to 100%"}};
    for (const Limit& l : limits) {
        log.clear();
        provider.setFileServerUtilizationLimit(l.value);
        EXPECT_TRUE(sessiontest::logged(log, l.line)) << l.value;
    }
}

TEST(TwLocalStorageProvider, MissingFilesAreReportedWithTheirPaths) {
    ScratchDir dir;
    TwLocalStorageProvider provider;
    provider.addFileServerPath(TwPath(dir.tw()));
    const TwString path = dir.tw("tw/7/abc.!3_12");
    const TwString key = u"file://" + path;
    std::unique_ptr<TwStorageTxn> txn;
    const TwString message = u"File \"" + path + u"\" does not exist for storage key " + key + u": 2";
    try {
        provider.createReadTxn(key, 0, txn);
        ADD_FAILURE() << "no throw";
    } catch (const TwStorageException& e) {
        EXPECT_EQ(e.getStatus(), 3);
        EXPECT_EQ(e.getMessage(), message);
    }
    EXPECT_FALSE(provider.exists(key));
    twtest::MessageCapture log("datastore.storage.manager", TW_LEVEL_ERROR);
    provider.setExceptions(false);
    EXPECT_EQ(provider.createReadTxn(key, 0, txn), 3);
    EXPECT_TRUE(log.hasErrorLine("TwStorage.cpp", toUtf8(message) + ", status 3"));
    EXPECT_EQ(txn, nullptr);
    EXPECT_EQ(provider.remove(key), 1);
    EXPECT_TRUE(log.hasErrorLine("TwLocalStorage.cpp", "Failed unlink \"" + toUtf8(path) + "\" with error 2"));

    // A write creates the file, which then reads, exists and goes.
    ASSERT_EQ(provider.createWriteTxn(key, u"", 0, 3, txn), 0);
    ASSERT_TRUE(txn->getHandle().write(reinterpret_cast<const uint8_t*>("abc"), 3));
    txn.reset();
    EXPECT_TRUE(provider.exists(key));
    ASSERT_EQ(provider.createReadTxn(key, 0, txn), 0);
    EXPECT_EQ(txn->getHandle().size(), 3);
    txn.reset();
    EXPECT_EQ(provider.remove(key), 0);
    EXPECT_FALSE(dir.exists("tw/7/abc.!3_12"));
}

TEST(TwLocalStorageProvider, WritesAndRemovalsStayOnVersionFilesOfThePool) {
    ScratchDir dir;
    dir.write("pool/tw/7/abc.!3_12", "v");
    dir.write("outside.!3_12", "keep");
    dir.write("pool/notes.txt", "keep");
    TwLocalStorageProvider provider;
    provider.addFileServerPath(TwPath(dir.tw("pool")));
    provider.setExceptions(false);
    const TwString pool = u"file://" + dir.tw("pool");
    struct Case {
        TwString key;
        bool allowed;
    } cases[] = {
        {pool + u"/tw/7/abc.!3_12", true},
        {pool + u"/tw/7/abc.!-3_12", true},
        {pool + u"/tw/7/req.delta", true},
        {pool + u"/tw/7/req.signature", true},
        {pool + u"/Thumbs/tw/7/abc.!3_12", true},
        {pool + u"/tw/7/abc.!3_12/../../../../outside.!3_12", false},
        {pool + u"/tw/7/abc.!3_12/../../x", false},
        {pool + u"/../outside.!3_12", false},
        {u"file://" + dir.tw("outside.!3_12"), false},
        {u"file://" + dir.tw("pool2") + u"/tw/7/abc.!3_12", false},
        {pool + u"/notes.txt", false},
        {pool + u"/tw/7/abc.!3_x", false},
        {pool + u"/tw/7/abc.!_12", false},
        {pool + u"/tw/7/.delta", false},
        {pool, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TwStorageTxn> txn;
        EXPECT_EQ(provider.createWriteTxn(c.key, u"", 0, -1, txn), c.allowed ? 0 : 5) << toUtf8(c.key);
        EXPECT_EQ(txn != nullptr, c.allowed) << toUtf8(c.key);
        if (!c.allowed)
            EXPECT_EQ(provider.remove(c.key), 5) << toUtf8(c.key);
    }
    EXPECT_EQ(readFile(dir.native("outside.!3_12")), "keep");
    EXPECT_EQ(readFile(dir.native("pool/notes.txt")), "keep");
    provider.setExceptions(true);
    std::unique_ptr<TwStorageTxn> txn;
    try {
        provider.createWriteTxn(cases[5].key, u"", 0, -1, txn);
        ADD_FAILURE() << "no throw";
    } catch (const TwStorageException& e) {
        EXPECT_EQ(e.getStatus(), 5);
    }
}

// With several file servers a version goes to the file server of the user who owns its bucket.
TEST(TwLocalStorageProvider, SeveralFileServersUseTheOwnersPath) {
    class Directory : public sessiontest::Owners {
    public:
        TwPath path;
        bool getUserById(uint32_t id, TwUser*& user) override {
            if (id != 7)
                return false;
            user = new TwUser;
            user->setUserId(7);
            user->setFileServerPath(path);
            return true;
        }
    } directory;
    TwAuthManager::instance()->addHandler(u"local-storage-tests", &directory);
    TwLocalStorageProvider provider;
    provider.setUserDomain(u"local-storage-tests");
    provider.addFileServerPath(TwPath(u"/srv/a"));
    provider.addFileServerPath(TwPath(u"/srv/b"));
    provider.setExceptions(false);
    twtest::MessageCapture log("datastore.storage.manager", TW_LEVEL_ERROR);

    std::unique_ptr<TwFileGroup> owned = group(u"/tw/7/abc");
    TwString key, storageClass;
    directory.path = TwPath(u"/srv/b");
    EXPECT_EQ(provider.createStorageKey(*owned, u"!3_12", nullptr, key, storageClass, nullptr), 0);
    EXPECT_EQ(key, u"file:///srv/b/tw/7/abc.!3_12");

    directory.path = TwPath(u"/srv/elsewhere");
    EXPECT_EQ(provider.createStorageKey(*owned, u"!3_12", nullptr, key, storageClass, nullptr), 1);
    EXPECT_TRUE(log.hasErrorLine("TwStorage.cpp", "createStorageKey: fileserver validation failed for bucket 7, status 1"));
    std::unique_ptr<TwFileGroup> stranger = group(u"/tw/8/abc");
    EXPECT_EQ(provider.createStorageKey(*stranger, u"!3_12", nullptr, key, storageClass, nullptr), 3);
    EXPECT_TRUE(log.hasErrorLine("TwStorage.cpp", "createStorageKey: user lookup failed for bucket 8, status 3"));
    TwAuthManager::instance()->removeHandler(u"local-storage-tests");
}

}  // namespace
