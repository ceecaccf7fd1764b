// The storage manager: key checks and how their failures are reported, the registry's order
// and ownership, transactions that close their data, sizes, preferences that pick the provider
// of new keys, and the copies, key assignments and migrations of file versions' data.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FileTestSupport.h"
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLocalStorage.h"
#include "TwLocalStorageTestSupport.h"
#include "TwSessionTestSupport.h"
#include "TwStorage.h"
#include "TwStoragePreferences.h"
#include "TwTestSupport.h"

namespace {

std::unique_ptr<TwFileGroup> group(const char16_t* path) {
    auto g = std::make_unique<TwFileGroup>();
    g->setPath(TwDsId(path));
    return g;
}

// A provider that answers every key of its scheme and counts what it is asked.
class CountingProvider : public TwLocalStorageProvider {
public:
    int keys = 0;
    using TwLocalStorageProvider::createStorageKey;
    int createStorageKey(TwFileGroup& g, const TwString& k, TwDatastoreSession* s, TwString& out, TwString& cls,
                         void* extra) override {
        ++keys;
        return TwLocalStorageProvider::createStorageKey(g, k, s, out, cls, extra);
    }
};

// A provider of "mogile://" keys named "other" that only makes keys.
class OtherProvider : public TwStorageProvider {
public:
    OtherProvider() : TwStorageProvider(u"other", u"mogile://") {}
    using TwStorageProvider::createStorageKey;
    int createStorageKey(int, const TwDsId&, TwString&, TwString&) override { return 3; }
    int createStorageKey(TwFileGroup& g, const TwString& k, TwDatastoreSession*, TwString& out, TwString& cls,
                         void*) override {
        out = u"mogile://other" + g.getPath().getText() + u"." + k;
        cls = u"cold";
        return 0;
    }
    bool exists(const TwString&) override { return false; }
    int createReadTxn(const TwString&, int64_t, std::unique_ptr<TwStorageTxn>&) override { return 3; }
    int createWriteTxn(const TwString&, const TwString&, int64_t, int64_t, std::unique_ptr<TwStorageTxn>&) override {
        return 2;
    }
    int remove(const TwString&) override { return 3; }
};

TEST(TwStorageManager, KeyFailuresAreThrownOrLoggedWithStatus5) {
    TwStorageManager manager;
    manager.registerProvider(new TwLocalStorageProvider);
    struct Case {
        const char* op;
        TwString key;
        std::string message;
    } cases[] = {
        {"read", u"", "Empty storage key"},
        {"write", u"", "Empty storage key (did createStorageKey fail?)"},
        {"remove", u"", "Empty storage key"},
        {"read", u"x/file://a", "Storage key x/file://a needs to be migrated."},
        {"write", u"x/file://a", "Storage key x/file://a needs to be migrated."},
        {"read", u"http://h/k", "Couldn't find a provider for storage key http://h/k"},
        {"remove", u"http://h/k", "Couldn't find a provider for storage key http://h/k"},
    };
    auto run = [&](const Case& c) {
        std::unique_ptr<TwStorageTxn> txn;
        const std::string op = c.op;
        if (op == "read")
            return manager.createReadTxn(c.key, 0, txn);
        if (op == "write")
            return manager.createWriteTxn(c.key, u"", 0, 10, txn);
        return manager.remove(c.key);
    };
    for (const Case& c : cases) {
        try {
            run(c);
            ADD_FAILURE() << "no throw for " << c.message;
        } catch (const TwStorageException& e) {
            EXPECT_EQ(e.getStatus(), 5);
            EXPECT_EQ(toUtf8(e.getMessage()), c.message);
        }
    }
    manager.setExceptions(false);
    twtest::MessageCapture log("datastore.storage.manager", TW_LEVEL_ERROR);
    for (const Case& c : cases) {
        EXPECT_EQ(run(c), 5) << c.message;
        EXPECT_TRUE(log.hasErrorLine("TwStorage.cpp", c.message + ", status 5")) << c.message;
    }
    // The provider follows the manager's setting: a missing file is returned, not thrown.
    std::unique_ptr<TwStorageTxn> txn;
    EXPECT_EQ(manager.createReadTxn(u"file:///nonexistent/quillow/x", 0, txn), 3);

    // exists throws whatever the setting.
    for (const TwString& key : {TwString(), TwString(u"http://h/k")}) {
        try {
            manager.exists(key);
            ADD_FAILURE() << "no throw";
        } catch (const TwStorageException& e) {
            EXPECT_EQ(e.getStatus(), 5);
            EXPECT_EQ(e.getMessage(), u"Couldn't find a provider for storage key " + key);
        }
    }
    EXPECT_FALSE(manager.exists(u"file:///nonexistent/quillow/x"));
}

TEST(TwStorageManager, ProvidersAreAskedInRegistrationOrder) {
    TwStorageManager manager;
    std::unique_ptr<TwFileGroup> g = group(u"/tw/7/abc");
    TwString key, storageClass;
    twtest::MessageCapture log("datastore.storage.manager", TW_LEVEL_ERROR);
    EXPECT_EQ(manager.chooseProvider(nullptr), nullptr);
    EXPECT_EQ(manager.createStorageKey(*g, u"!3_12", nullptr, key, storageClass, nullptr), 4);
    EXPECT_TRUE(log.hasErrorLine("TwStorage.cpp", "createStorageKey: No providers registered"));
    EXPECT_THROW(manager.createStorageKey(42, TwDsId(u"/tw/7/p"), key, storageClass), TwStorageException);
    EXPECT_EQ(manager.getLocalStorageProvider(), nullptr);
    EXPECT_TRUE(manager.allocateFileServer().isEmpty());

    manager.setExceptions(false);
    auto* first = new CountingProvider;
    first->addFileServerPath(TwPath(u"/srv/one"));
    auto* second = new CountingProvider;
    manager.registerProvider(first);
    manager.registerProvider(second);
    EXPECT_FALSE(first->getExceptions());
    EXPECT_EQ(manager.findProviderForKey(u"file:///x"), first);
    EXPECT_EQ(manager.findProviderForKey(u"fssync://x"), nullptr);
    EXPECT_EQ(manager.findProvider(u"local"), first);
    EXPECT_EQ(manager.findProvider(u""), nullptr);
    EXPECT_EQ(manager.getLocalStorageProvider(), first);
    EXPECT_TRUE(manager.acceptKey(u"file:///x"));
    EXPECT_FALSE(manager.acceptKey(u"fi"));
    EXPECT_EQ(manager.allocateFileServer(), TwPath(u"/srv/one"));
    EXPECT_TRUE(manager.isFileServerPath(TwPath(u"/srv/one")));

    EXPECT_EQ(manager.createStorageKey(*g, u"!3_12", nullptr, key, storageClass, nullptr), 0);
    EXPECT_EQ(key, u"file:///srv/one/tw/7/abc.!3_12");
    EXPECT_EQ(first->keys, 1);
    EXPECT_EQ(second->keys, 0);
    manager.setExceptions(true);
    EXPECT_TRUE(first->getExceptions() && second->getExceptions());
    EXPECT_EQ(manager.createStorageKey(1, 2, 3, 4), 11);

    std::unique_ptr<TwStorageProvider> out = manager.unregisterProvider(u"local");
    EXPECT_EQ(out.get(), first);
    EXPECT_EQ(manager.findProvider(u"local"), second);
}

TEST(TwStorageManager, TransactionsCloseTheirDataAndSizesComeBackAsStatuses) {
    ScratchDir dir;
    dir.write("pool/tw/7/abc.!3_12", "hello");
    twtest::LocalStorageScope storage({dir.tw("pool")});
    TwStorageManager* manager = TwStorageManager::instance();
    const TwString key = u"file://" + dir.tw("pool/tw/7/abc.!3_12");
    {
        std::unique_ptr<TwStorageTxn> txn;
        ASSERT_EQ(manager->createReadTxn(key, 0, txn), 0);
        ASSERT_TRUE(txn->getHandle().open(true));
        EXPECT_EQ(txn->getUrl().getPath(), dir.tw("pool/tw/7/abc.!3_12"));
        EXPECT_TRUE(txn->commit());
        EXPECT_TRUE(txn->isCommitted());
        EXPECT_FALSE(txn->getHandle().isOpen());
        EXPECT_TRUE(txn->commit());  // closing a closed handle does nothing
    }
    {
        // Deleted without a commit, the write still closes, so its data is on disk.
        std::unique_ptr<TwStorageTxn> txn;
        ASSERT_EQ(manager->createWriteTxn(u"file://" + dir.tw("pool/tw/7/new.!3_13"), u"", 0, 2, txn), 0);
        ASSERT_TRUE(txn->getHandle().write(reinterpret_cast<const uint8_t*>("hi"), 2));
    }
    EXPECT_EQ(readFile(dir.native("pool/tw/7/new.!3_13")), "hi");

    int64_t size = -7;
    EXPECT_EQ(manager->getSize(key, size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(manager->getSizeOrMinusOne(key), 5);
    TwURLInfo info;
    EXPECT_EQ(manager->getSizeStatus(key, info), 0);
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.size, 5);

    twtest::MessageCapture log("datastore.storage.manager", TW_LEVEL_ERROR);
    const TwString missing = u"file://" + dir.tw("pool/tw/7/missing.!3_1");
    EXPECT_EQ(manager->getSize(missing, size), 3);
    EXPECT_EQ(manager->getSizeOrMinusOne(missing), -1);
    EXPECT_TRUE(sessiontest::logged(log, "size: TwStorageException: File \""));
    EXPECT_EQ(manager->getSize(u"", size), 5);

    TwPath path;
    EXPECT_EQ(manager->keyToPath(key, path), 0);
    EXPECT_EQ(path.getText(), dir.tw("pool/tw/7/abc.!3_12"));
}

// Storage preferences name the provider that new keys of the owner's groups go to.
TEST(TwStorageManager, PreferencesPickTheProviderOfNewKeys) {
    auto volume = sessiontest::memVolume(3);
    ASSERT_TRUE(volume->open());
    TwDatastoreSession session(volume.get(), TwThreadTaskManager::instance());
    session.open(sessiontest::superToken());

    twtest::LocalStorageScope storage({u"/srv/first"});
    TwStorageManager* manager = TwStorageManager::instance();
    auto* other = new OtherProvider;
    manager->registerProvider(other);

    std::unique_ptr<TwFileGroup> g = group(u"/tw/7/abc");
    TwString key, storageClass;
    EXPECT_EQ(manager->getPreferredProvider(&session, 7), nullptr);
    EXPECT_EQ(manager->getPreferredProvider(nullptr, 7), nullptr);
    EXPECT_EQ(manager->createStorageKey(*g, u"!3_12", &session, key, storageClass, nullptr), 0);
    EXPECT_EQ(key, u"file:///srv/first/tw/7/abc.!3_12");

    // Preferences handed over directly; a name that no provider has falls back to the first.
    TwStoragePreferences preferences;
    preferences.setNewFileProviderName(u"nobody");
    EXPECT_EQ(manager->createStorageKeyWithPreferences(*g, u"!3_12", &session, &preferences, key, storageClass,
                                                       TwString(), nullptr),
              0);
    EXPECT_EQ(key, u"file:///srv/first/tw/7/abc.!3_12");
    preferences.setNewFileProviderName(u"other");
    EXPECT_EQ(manager->createStorageKeyWithPreferences(*g, u"!3_12", &session, &preferences, key, storageClass,
                                                       TwString(), nullptr),
              0);
    EXPECT_EQ(key, u"mogile://other/tw/7/abc.!3_12");

    // Stored preferences of the group's owner pick the provider of the group's new keys.
    ASSERT_TRUE(manager->setPreferredProvider(other, &session, 7));
    EXPECT_EQ(manager->getPreferredProvider(&session, 7), other);
    EXPECT_EQ(manager->getPreferredProvider(&session, 8), nullptr);
    EXPECT_EQ(manager->createStorageKey(*g, u"!3_12", &session, key, storageClass, nullptr), 0);
    EXPECT_EQ(key, u"mogile://other/tw/7/abc.!3_12");
    EXPECT_EQ(storageClass, u"cold");
    std::unique_ptr<TwFileGroup> stranger = group(u"/tw/8/abc");
    EXPECT_EQ(manager->createStorageKey(*stranger, u"!3_12", &session, key, storageClass, nullptr), 0);
    EXPECT_EQ(key, u"file:///srv/first/tw/8/abc.!3_12");
    ASSERT_TRUE(manager->setPreferredProvider(&storage.provider(), &session, 7));
    EXPECT_EQ(manager->getPreferredProvider(&session, 7), &storage.provider());
    manager->unregisterProvider(u"other");
}

class VersionCopies : public ::testing::Test {
protected:
    void SetUp() override { m_dir.mkdirs("pool"); }

    // A source version of the given content in group /tw/7/src.
    TwFileInfo& source(const std::string& content) {
        m_dir.write("pool/tw/7/src.!3_1", content);
        TwFileInfo info;
        m_source->addGlobalFile(u"!3_1", info);
        TwFileInfo* added = m_source->getFileInfo(u"!3_1");
        added->linkToFile(u"file://" + m_dir.tw("pool/tw/7/src.!3_1"), u"", TwMediaType());
        return *added;
    }
    bool sameFiles(const std::string& a, const std::string& b) {
        return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
    }
    std::string pathOfKey(const TwString& key) { return toUtf8(TwURL(key).getPath()); }

    ScratchDir m_dir;
    twtest::LocalStorageScope m_storage{m_dir.tw("pool")};
    std::unique_ptr<TwFileGroup> m_source = group(u"/tw/7/src");
    std::unique_ptr<TwFileGroup> m_target = group(u"/tw/7/dst");
    TwStorageManager* m_manager = TwStorageManager::instance();
};

TEST_F(VersionCopies, CopiesLinkTheDestinationVersionToANewKey) {
    twtest::MessageCapture log("datastore.storage.manager", TW_LEVEL_DEBUG2);
    for (size_t size : {size_t(0), size_t(1), size_t(5 * 1024 * 1024)}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 7919) >> 3);
        TwFileInfo& from = source(content);
        TwFileInfo info;
        m_target->addGlobalFile(u"!3_2", info);
        TwString key, storageClass;
        log.clear();
        ASSERT_TRUE(m_manager->copyFile(from, *m_target, u"!3_2", nullptr, key, storageClass)) << size;
        EXPECT_EQ(key, u"file://" + m_dir.tw("pool/tw/7/dst.!3_2"));
        EXPECT_TRUE(sameFiles(m_dir.native("pool/tw/7/src.!3_1"), pathOfKey(key))) << size;
        TwFileInfo* linked = m_target->getFileInfo(u"!3_2");
        EXPECT_EQ(linked->getStorageKey(), key);
        EXPECT_EQ(linked->getTotalSize(), static_cast<int64_t>(size));
        EXPECT_TRUE(sessiontest::logged(log, "copyFile: provider refused to replicate file data for /tw/7/dst:!3_2"));
        EXPECT_TRUE(sessiontest::logged(log, "copyFile: perfomed simple copy of file data for /tw/7/dst:!3_2"));
    }

    // Without the destination version the data is copied all the same, and false comes back.
    TwFileInfo& from = source("abc");
    TwString key, storageClass;
    EXPECT_FALSE(m_manager->copyFile(from, *m_target, u"!3_9", nullptr, key, storageClass));
    EXPECT_TRUE(sessiontest::logged(log, "Couldn't find file info for key !3_9 in file group /tw/7/dst"));
    EXPECT_EQ(readFile(m_dir.native("pool/tw/7/dst.!3_9")), "abc");
}

TEST_F(VersionCopies, AFailedCopyLeavesNothingUnderTheNewKey) {
    TwFileInfo& from = source("abc");
    // A source that cannot be read: its key names a directory.
    m_dir.mkdirs("pool/tw/7/dir.!3_5");
    from.setStorageKey(u"file://" + m_dir.tw("pool/tw/7/dir.!3_5"));
    struct Case {
        bool exceptions;
        int status;
    } cases[] = {{false, 1}, {true, 2}};
    for (const Case& c : cases) {
        m_manager->setExceptions(c.exceptions);
        TwString key, storageClass;
        try {
            m_manager->copyFile(from, *m_target, u"!3_2", nullptr, key, storageClass);
            ADD_FAILURE() << "no throw";
        } catch (const TwStorageException& e) {
            EXPECT_EQ(e.getStatus(), c.status);
            if (c.status == 1)
                EXPECT_EQ(e.getMessage(), u"Failed to copy file; src key=\"" + from.getStorageKey() +
                                              u"\", dst key=\"" + key + u"\"");
        }
        EXPECT_FALSE(m_dir.exists("pool/tw/7/dst.!3_2")) << c.exceptions;
    }
    m_manager->setExceptions(true);
}

TEST_F(VersionCopies, MigrationAndKeyAssignment) {
    TwString key, storageClass;
    EXPECT_EQ(m_manager->assignStorageKey(*m_source, u"!3_404", key, storageClass), 3);
    TwFileInfo info;
    info.setStorageKey(u"old");
    m_target->addGlobalFile(u"!3_4", info);
    EXPECT_EQ(m_manager->assignStorageKey(*m_target, u"!3_4", key, storageClass), 0);
    EXPECT_EQ(key, u"file://" + m_dir.tw("pool/tw/7/dst.!3_4"));
    EXPECT_EQ(m_target->getFileInfo(u"!3_4")->getStorageKey(), key);

    // The target makes keys below "other", which the registered provider writes as its own.
    TwFileInfo& from = source("migrate me");
    const TwString oldKey = from.getStorageKey();
    TwLocalStorageProvider target;
    target.addFileServerPath(TwPath(m_dir.tw("other")));
    m_storage.provider().addFileServerPath(TwPath(m_dir.tw("other")));

    EXPECT_EQ(m_manager->migrate(*m_source, u"!3_1", nullptr, &target, false), 0);
    EXPECT_EQ(from.getStorageKey(), u"file://" + m_dir.tw("other/tw/7/src.!3_1"));
    EXPECT_EQ(readFile(m_dir.native("other/tw/7/src.!3_1")), "migrate me");
    EXPECT_TRUE(m_dir.exists("pool/tw/7/src.!3_1"));

    from.setStorageKey(oldKey);
    m_dir.write("pool/tw/7/src.!3_1", "and again");
    EXPECT_EQ(m_manager->migrate(*m_source, u"!3_1", nullptr, &target, true), 0);
    EXPECT_EQ(readFile(m_dir.native("other/tw/7/src.!3_1")), "and again");
    EXPECT_FALSE(m_dir.exists("pool/tw/7/src.!3_1"));
    EXPECT_EQ(m_manager->migrate(*m_source, u"!3_404", nullptr, &target, false), 3);
}

}  // namespace
