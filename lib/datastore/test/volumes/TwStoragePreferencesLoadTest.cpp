// A user's storage preferences fetched through a session from a real in-memory volume.
#include <gtest/gtest.h>

#include <memory>

#include "TwSessionTestSupport.h"
#include "TwStoragePreferences.h"
#include "TwTestSupport.h"

namespace {

TEST(TwStoragePreferences, LoadFetchesFromTheUsersBucket) {
    auto faulty = std::make_unique<lvtest::FaultyDatabase>(std::make_unique<TwMemDatabase>());
    lvtest::FaultyDatabase* db = faulty.get();
    TwLocalVolume volume;
    volume.setDatabase(std::move(faulty));
    volume.setVolumeId(2);
    volume.setServer(true);
    ASSERT_TRUE(volume.open());
    TwDatastoreSession session(&volume, TwThreadTaskManager::instance());
    session.open(sessiontest::superToken());

    TwStoragePreferences prefs;
    prefs.setPath(TwDsIdManager::instance().getStoragePrefsDsId(42));
    prefs.setNewFileProviderName(u"mogile");
    ASSERT_EQ(0, session.saveRecord(*prefs.getRecord(true), 0));
    TwDatastoreObject other;
    other.setPath(TwDsIdManager::instance().getStoragePrefsDsId(44));
    ASSERT_EQ(0, session.saveRecord(*other.getRecord(true), 0));

    std::unique_ptr<TwStoragePreferences> out;
    ASSERT_TRUE(TwStoragePreferences::load(&session, 42, out));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getNewFileProviderName(), u"mogile");

    // Another type at the place: found, but nothing to use.
    EXPECT_TRUE(TwStoragePreferences::load(&session, 44, out));
    EXPECT_EQ(out, nullptr);

    twtest::MessageCapture log("datastore.storage_prefs", TW_LEVEL_DEBUG2);
    EXPECT_FALSE(TwStoragePreferences::load(&session, 43, out));
    EXPECT_TRUE(sessiontest::logged(log, "Didn't find storage preferences for userid 43 at path " +
                                             toUtf8(TwDsIdManager::instance().getStoragePrefsDsId(43).getText())));
    // The user id -1 and a missing session are never fetched.
    const int reads = db->reads();
    EXPECT_FALSE(TwStoragePreferences::load(&session, -1, out));
    EXPECT_FALSE(TwStoragePreferences::load(nullptr, 42, out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(db->reads(), reads);
    EXPECT_TRUE(sessiontest::logged(log, "Didn't find storage preferences for userid -1 at path "));
    volume.close();
}

}  // namespace
