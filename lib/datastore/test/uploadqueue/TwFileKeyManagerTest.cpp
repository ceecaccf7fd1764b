// File version keys from real client volumes: ranges taken from each volume's own counter,
// failures that leave the range for the next call, and the configured amount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreSession.h"
#include "TwFileKeyManagerTestSupport.h"
#include "TwLog.h"
#include "TwTask.h"
#include "TwTestSupport.h"

namespace {

using keytest::TwoVolumes;

const char* const kLog = "datastore.file_key_mgr";

// The next n counter values for the file at dsid, all from the volume expected.
std::vector<uint64_t> take(TwFileKeyManager& keys, const char16_t* dsid, int n, int32_t volumeId) {
    std::vector<uint64_t> values;
    for (int i = 0; i < n; ++i) {
        int32_t vid = -1;
        uint64_t counter = 0;
        EXPECT_TRUE(keys.generateKeyArgs(TwDsId(dsid), vid, counter));
        EXPECT_EQ(vid, volumeId);
        values.push_back(counter);
    }
    return values;
}

std::vector<uint64_t> sequence(uint64_t first, uint64_t last) {
    std::vector<uint64_t> out;
    for (uint64_t v = first; v <= last; ++v)
        out.push_back(v);
    return out;
}

// The value of the file-version counter stored on a volume.
uint64_t storedCounter(TwVolumeManager& manager, int32_t volumeId) {
    TwDatastoreSession session(manager.getVolumeById(volumeId), TwThreadTaskManager::instance());
    session.open(TwAuthToken(u"(local)", u"t", 0, TwAuthToken::ROLE_SUPER_USER, u"127.0.0.1", u"tests"));
    std::unique_ptr<TwDatastoreObject> object;
    EXPECT_EQ(0, session.getObject(TwDsIdManager::instance().getFileVersionCounterDsId(), object));
    auto* counter = dynamic_cast<TwDatastoreCounter*>(object.get());
    return counter ? counter->getValue() : 0;
}

TEST(TwFileKeyManager, EachVolumeServesRangesOfItsOwnCounter) {
    TwoVolumes v;
    test::LogCapture log(kLog, TW_LEVEL_DEBUG1);
    EXPECT_EQ(take(*v.keys, u"/tw/1/a", 10, 3), sequence(101, 110));
    EXPECT_EQ(log.count("pre-allocating counter range"), 1u);
    EXPECT_TRUE(log.contains("pre-allocated counter range.  current value = 101, max = 110"));
    EXPECT_TRUE(log.contains("generateKeyArgs: generated vid 3 and counter value 110 for file at /tw/1/a"));
    EXPECT_EQ(storedCounter(v.manager, 3), 110u);

    // The other volume starts its own counter; the first one's range is untouched by it.
    EXPECT_EQ(take(*v.keys, u"/second/b", 3, 4), sequence(101, 103));
    EXPECT_EQ(take(*v.keys, u"/tw/1/a", 1, 3), std::vector<uint64_t>{111}) << "the eleventh takes a new range";
    EXPECT_EQ(log.count("pre-allocating counter range"), 3u);
    EXPECT_EQ(storedCounter(v.manager, 3), 120u);
    EXPECT_EQ(storedCounter(v.manager, 4), 110u);

    // A manager started afresh (a restart) skips what the last one left unused.
    v.keys = std::make_unique<TwFileKeyManager>(v.manager);
    EXPECT_EQ(take(*v.keys, u"/tw/1/a", 1, 3), std::vector<uint64_t>{121});
}

TEST(TwFileKeyManager, FailuresProduceNothingAndTheNextCallRetries) {
    TwoVolumes v;
    twtest::MessageCapture log(kLog, TW_LEVEL_ERROR);
    int32_t vid = -1;
    uint64_t counter = 7;
    EXPECT_FALSE(v.keys->generateKeyArgs(TwDsId(u""), vid, counter));
    EXPECT_EQ(vid, 0);
    EXPECT_EQ(counter, 0u);
    EXPECT_TRUE(log.hasErrorLine("TwFileKeyManager.cpp", "generateKeyArgs: empty dsid"));

    // The volume's reads fail: the volume id is known, the range is not taken.
    v.firstDb->failReads(2);
    counter = 7;
    EXPECT_FALSE(v.keys->generateKeyArgs(TwDsId(u"/tw/1/a"), vid, counter));
    v.firstDb->failReads(0, 0);
    EXPECT_EQ(vid, 3);
    EXPECT_EQ(counter, 0u);
    EXPECT_TRUE(log.hasErrorLine("TwFileKeyManager.cpp", "generateKeyArgs: incr counter failed with status 3"));
    EXPECT_EQ(take(*v.keys, u"/tw/1/a", 2, 3), sequence(101, 102));

    // No volume holds the path.
    TwVolumeManager empty(false);
    TwFileKeyManager keys(empty);
    vid = -1;
    EXPECT_FALSE(keys.generateKeyArgs(TwDsId(u"/tw/1/a"), vid, counter));
    EXPECT_EQ(vid, 0);
    EXPECT_EQ(counter, 0u);
    EXPECT_TRUE(log.hasErrorLine("TwFileKeyManager.cpp", "generateKeyArgs: getVolume for dsid /tw/1/a failed"));
}

TEST(TwFileKeyManager, TheConfiguredAmountSizesTheRanges) {
    TwoVolumes v;
    EXPECT_EQ(v.keys->getPreallocAmount(), 10);
    EXPECT_EQ(v.configure("<other/>"), "");
    EXPECT_EQ(v.keys->getPreallocAmount(), 10);

    // Amounts that would hand a value out twice, and a missing one, are refused.
    for (const char* bad : {"<file_key_manager prealloc_amnt=\"0\"/>", "<file_key_manager prealloc_amnt=\"-3\"/>",
                            "<file_key_manager/>"}) {
        EXPECT_NE(v.configure(bad).find("prealloc_amnt"), std::string::npos) << bad;
        EXPECT_EQ(v.keys->getPreallocAmount(), 10) << bad;
    }

    test::LogCapture log(kLog, TW_LEVEL_DEBUG1);
    EXPECT_EQ(v.configure("<file_key_manager prealloc_amnt=\"1\"/>"), "");
    EXPECT_TRUE(log.contains("overriding default preallocation ammount with configured value: 1"));
    EXPECT_EQ(take(*v.keys, u"/second/x", 3, 4), sequence(101, 103));
    EXPECT_EQ(log.count("pre-allocating counter range"), 3u) << "one increment per key";
}

}  // namespace
