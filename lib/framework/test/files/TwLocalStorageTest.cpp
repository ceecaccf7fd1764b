// The local file provider: file keys of local paths, reads of existing and missing files, and
// the storage manager's doors to it.
#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "TwException.h"
#include "TwLocalStorage.h"
#include "TwTestSupport.h"
#include "TwURLHandle.h"

namespace {

TEST(TwLocalStorageProvider, FileKeysOfLocalPaths) {
    TwLocalStorageProvider provider;
    EXPECT_EQ(provider.getName(), u"local");
    EXPECT_EQ(provider.getScheme(), u"file://");
    struct Case {
        const char16_t* path;
        const char16_t* key;
    } cases[] = {{u"/srv/store", u"file:///srv/store"}, {u"C:/store", u"file:///C:/store"}};
    for (const Case& c : cases) {
        TwString key;
        EXPECT_EQ(provider.buildFileKey(TwPath(c.path), key), 0);
        EXPECT_EQ(key, c.key);
    }
    TwString kept = u"kept";
    EXPECT_EQ(provider.buildFileKey(TwPath(), kept), TW_STORAGE_INVALID_KEY);
    EXPECT_EQ(kept, u"kept");
    TwString relative;
    EXPECT_EQ(TwStorageManager::instance()->createFileStorageKey(TwPath(u"a/b.txt"), relative), 0);
    EXPECT_EQ(relative, u"file://" + makeAbsoluteFromCurrentDirectory(TwPath(u"a/b.txt")).getText());
}

TEST(TwLocalStorageProvider, ReadsOfExistingAndMissingFiles) {
    ScratchDir dir;
    dir.write("data.bin", "abcd");
    TwLocalStorageProvider provider;
    std::unique_ptr<TwStorageTxn> txn;
    EXPECT_EQ(provider.createReadTxn(u"file://" + dir.tw("data.bin"), 0, txn), 0);
    ASSERT_NE(txn, nullptr);
    int64_t size = 0;
    int64_t modified = 0;
    EXPECT_TRUE(txn->getHandle().getLastModifiedAndSize(size, modified));
    EXPECT_EQ(size, 4);
    EXPECT_GT(modified, 0);

    const TwString missing = u"file://" + dir.tw("none");
    try {
        provider.createReadTxn(missing, 0, txn);
        ADD_FAILURE() << "no exception";
    } catch (const TwStorageException& e) {
        EXPECT_EQ(e.getStatus(), TW_STORAGE_NOT_FOUND);
        EXPECT_EQ(e.getMessage(),
                  u"File \"" + dir.tw("none") + u"\" does not exist for storage key " + missing + u": 2");
    }
    provider.setNoThrow(true);
    EXPECT_EQ(provider.createReadTxn(missing, 0, txn), TW_STORAGE_NOT_FOUND);

    // The manager's read transaction looks at nothing first: the handle reports the missing file.
    TwStorageManager::instance()->registerProvider(u"file", &provider);
    std::unique_ptr<TwStorageTxn> open = TwStorageManager::instance()->openReadTxn(missing, 0, 0);
    ASSERT_NE(open, nullptr);
    EXPECT_FALSE(open->getHandle().open());
    EXPECT_FALSE(open->getHandle().getLastModifiedAndSize(size, modified));
    EXPECT_EQ(TwStorageManager::instance()->openReadTxn(u"mogile://x", 0, 0), nullptr);
    TwStorageManager::instance()->unregisterProvider(u"file");
}

}  // namespace
