// The file info validator against stored files in a scratch folder, a client volume on SQLite
// and an injected clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "TwDatastoreSession.h"
#include "TwFileInfoValidator.h"
#include "TwInvalidUploadRecord.h"
#include "TwLocalStorage.h"
#include "TwPruneTestSupport.h"
#include "TwStorage.h"

using namespace prunetest;

namespace {

const int64_t kStart = 1700000000000;

// The local files' provider, running a hook before each answer when one is set: the record of
// a version can change while its data is looked for.
class HookedProvider : public TwLocalStorageProvider {
public:
    bool exists(const TwString& key) override {
        if (beforeAnswer)
            beforeAnswer();
        return TwLocalStorageProvider::exists(key);
    }
    std::function<void()> beforeAnswer;
};

class FileInfoValidator : public ::testing::Test, public lvwrite::VolumeFixture {
protected:
    void SetUp() override {
        TwFileInfoValidator::clearMissingTable();
        TwStorageManager::instance()->registerProvider(u"file", &provider);
        open(false);
        createMetrics(*volume, 5);
        session = std::make_unique<TwDatastoreSession>(volume.get(), lvwrite::callbackManager());
        session->open(lvwrite::userToken());
    }
    void TearDown() override {
        session.reset();
        TwStorageManager::instance()->unregisterProvider(u"file");
    }

    // The group at the path with one version under "!3_1" whose local copy is the scratch file.
    void saveGroup(const char16_t* path, const std::string& file, bool localCopy = true) {
        TwRecord v = version(u"!3_1", false);
        v.set("storage_key", storageKey(file), 0);
        v.set("have_local_copy", localCopy, 0);
        TwRecord group = fileGroup(path, {{u"!3_1", v}});
        ASSERT_EQ(0, volume->saveRecord(lvwrite::userToken(), group, 0));
    }
    TwString storageKey(const std::string& file) { return u"file://" + fromUtf8(dir.native(file)); }

    bool validate(const char16_t* path) {
        TwFileInfoValidator validator(TwDsId(path), u"!3_1", session.get(), [this] { return now; });
        return validator.validate();
    }
    std::vector<TwRecord> invalidUploads() { return storedOfType(*volume, 5, TwInvalidUploadRecord().getObjectType()); }

    HookedProvider provider;
    std::unique_ptr<TwDatastoreSession> session;
    int64_t now = kStart;
};

}  // namespace

TEST_F(FileInfoValidator, MissingDataIsGivenTenMinutesThenRecordedOnce) {
    saveGroup(u"/tw/5/g", "data");
    test::LogCapture log("datastore.file_validator", TW_LEVEL_INFO);
    EXPECT_TRUE(validate(u"/tw/5/g"));
    EXPECT_TRUE(log.contains("unable to find storage " + toUtf8(storageKey("data")) + ", will retry"));

    // Data found again ends the grace time; a later disappearance starts a new one.
    dir.write("data", "abc");
    now = kStart + 700000;
    EXPECT_TRUE(validate(u"/tw/5/g"));
    EXPECT_TRUE(log.contains("file exists"));
    std::filesystem::remove(dir.native("data"));
    const int64_t missingSince = now;
    EXPECT_TRUE(validate(u"/tw/5/g"));
    now = missingSince + 599999;
    EXPECT_TRUE(validate(u"/tw/5/g"));
    EXPECT_TRUE(invalidUploads().empty());
    now = missingSince + 600000;
    EXPECT_FALSE(validate(u"/tw/5/g"));
    EXPECT_TRUE(log.contains("after retrying for 600 secs"));

    std::vector<TwRecord> records = invalidUploads();
    ASSERT_EQ(1u, records.size());
    TwInvalidUploadRecord record;
    record.load(records[0]);
    EXPECT_EQ(u"/tw/5/g", record.getGroupDsId().getText());
    EXPECT_EQ(u"!3_1", record.getGroupKey());
    EXPECT_EQ(storageKey("data"), record.getStorageKey());

    // The key was forgotten: the next check starts a new grace time.
    EXPECT_TRUE(validate(u"/tw/5/g"));
    EXPECT_EQ(1u, invalidUploads().size());
}

// Each invalid upload is an object of its own: none overwrites another.
TEST_F(FileInfoValidator, TwoInvalidUploadsKeepTwoRecords) {
    saveGroup(u"/tw/5/a", "gone-a");
    saveGroup(u"/tw/5/b", "gone-b");
    for (const char16_t* path : {u"/tw/5/a", u"/tw/5/b"})
        EXPECT_TRUE(validate(path));
    now += 700000;
    for (const char16_t* path : {u"/tw/5/a", u"/tw/5/b"})
        EXPECT_FALSE(validate(path));
    EXPECT_EQ(2u, invalidUploads().size());
}

// Whatever keeps the version from being judged lets the upload be retried and records nothing.
TEST_F(FileInfoValidator, ChangedOrVanishedRecordsAndMissingCopiesAreRetried) {
    saveGroup(u"/tw/5/g", "gone");
    saveGroup(u"/tw/5/nolocal", "gone2", false);
    EXPECT_TRUE(validate(u"/tw/5/g"));  // the grace time starts
    now += 700000;
    test::LogCapture log("datastore.file_validator", TW_LEVEL_INFO);

    // The version's data moved elsewhere while it was looked for.
    provider.beforeAnswer = [this] {
        provider.beforeAnswer = nullptr;
        saveGroup(u"/tw/5/g", "elsewhere");
    };
    EXPECT_TRUE(validate(u"/tw/5/g"));
    EXPECT_TRUE(log.contains("record changed in datastore"));

    // The group went while its data was looked for.
    saveGroup(u"/tw/5/g", "gone");
    provider.beforeAnswer = [this] {
        provider.beforeAnswer = nullptr;
        EXPECT_EQ(0, volume->removeRecord(lvwrite::userToken(), TwPath(u"/tw/5/g"), 0x40, 0));
    };
    EXPECT_TRUE(validate(u"/tw/5/g"));

    // Storage that cannot be asked counts as missing data.
    TwRecord unknown = version(u"!3_1", false);
    unknown.set("storage_key", TwString(u"nosuch://x"), 0);
    unknown.set("have_local_copy", true, 0);
    TwRecord odd = fileGroup(u"/tw/5/odd", {{u"!3_1", unknown}});
    ASSERT_EQ(0, volume->saveRecord(lvwrite::userToken(), odd, 0));
    EXPECT_TRUE(validate(u"/tw/5/odd"));
    EXPECT_TRUE(log.contains("caught exception"));
    EXPECT_TRUE(log.contains("unable to find storage nosuch://x, will retry"));

    EXPECT_TRUE(validate(u"/tw/5/nolocal"));
    EXPECT_TRUE(log.contains("no local copy"));
    EXPECT_TRUE(validate(u"/tw/5/none"));
    EXPECT_TRUE(log.contains("file group not found in volume"));
    EXPECT_TRUE(log.contains("could not load group info"));
    EXPECT_TRUE(invalidUploads().empty());
}
