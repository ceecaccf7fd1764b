// Orphan update records stored in a server volume, and the orphan manager's marker tasks.
#include <gtest/gtest.h>

#include "TwLocalVolumeWriteTestSupport.h"
#include "TwOrphanManager.h"
#include "TwOrphanUpdateRecord.h"

using namespace lvwrite;

namespace {

class OrphanUpdateStorage : public ::testing::Test, public VolumeFixture {};

TEST_F(OrphanUpdateStorage, ARecordLoadsBackUnchangedFromTheVolume) {
    open(true);
    TwOrphanUpdateRecord item(TwDsId(u"/tw/5/coll"));
    item.setPath(TwDsId(u"/tw/5/orphan_1"));
    uint32_t flags = 0;
    ASSERT_EQ(item.getRecord(true)->get("f", flags), 0);
    EXPECT_EQ(flags, 12u);
    ASSERT_EQ(volume->saveRecord(superToken(), *item.getRecord(true), 0), 0);

    std::unique_ptr<TwRecord> stored = this->stored(TwPath(u"/tw/5/orphan_1"));
    ASSERT_NE(stored, nullptr);
    std::unique_ptr<TwDatastoreObject> loaded = TwDatastoreObject::createFromOwnedRecord(std::move(stored));
    auto* typed = dynamic_cast<TwOrphanUpdateRecord*>(loaded.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->getCollection().getText(), u"/tw/5/coll");
    EXPECT_EQ(typed->getFlags(), 12u);
}

TEST_F(OrphanUpdateStorage, UnstartedManagersAndUnrunTasksFreeWhatTheyHold) {
    open(false);  // a client volume has no manager of its own
    {
        TwOrphanManager manager(*volume);
        EXPECT_FALSE(manager.isStarted());
        // A task that never runs frees its record with itself (AddressSanitizer checks).
        TwOrphanMarkerTask task(manager, std::make_unique<TwOrphanUpdateRecord>(TwDsId(u"/tw/5/coll")), 0);
        EXPECT_EQ(task.getRecord()->getCollection().getText(), u"/tw/5/coll");
    }
    EXPECT_EQ(volume->getOrphanManager(), nullptr);
}

}  // namespace
