// Opening and closing a local volume: the volume info record and its change-id window, the
// saved login of a new client volume, and the refusals that leave the database as it was.
#include <gtest/gtest.h>

#include "TwDatastoreCounter.h"
#include "TwDatastoreLoginInfo.h"
#include "TwLocalVolumeInfo.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLoginInfo.h"
#include "TwSqliteTestSupport.h"

namespace {

using namespace lvtest;

TwDsId volInfoId() { return TwDsIdManager::instance().getVolInfoDsId(); }

TwRecord volInfo(uint64_t vid, int64_t saved, int32_t schema) {
    TwLocalVolumeInfo info;
    info.setPath(volInfoId());
    info.setVolumeId(vid);
    info.setSavedChid(saved);
    info.setSchema(schema);
    return *info.getRecord(true);
}

// The stored volume info, read back through the database.
std::unique_ptr<TwLocalVolumeInfo> storedInfo(TwDatabase& db) {
    TwRecord r;
    if (db.getRecord(volInfoId(), r, nullptr) != 0)
        return nullptr;
    std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromRecord(&r);
    return std::unique_ptr<TwLocalVolumeInfo>(dynamic_cast<TwLocalVolumeInfo*>(object.release()));
}

// The rows of the record table as the sqlite3 program prints them.
std::string cliRows(VolumeFixture& f) {
    return sqlitetest::cli(f.dir, f.file(), "SELECT p, hex(data) FROM TwBase ORDER BY p;");
}

struct ChidWindow {
    int64_t storedBefore;  // 0: empty database
    int64_t current;
    int64_t saved;
};

class TwLocalVolumeOpen : public ::testing::TestWithParam<ChidWindow> {};

TEST_P(TwLocalVolumeOpen, ReservesTheNextWindowOfChangeIds) {
    const ChidWindow w = GetParam();
    VolumeFixture f(true, true, 5);
    if (w.storedBefore) {
        f.db->inner().open();
        f.put({volInfo(5, w.storedBefore, 32)});
        f.db->inner().close();
    }
    ASSERT_TRUE(f.volume->open());
    EXPECT_EQ(5u, f.volume->getVolumeId());
    ASSERT_NE(nullptr, f.volume->getVolumeInfo());
    EXPECT_EQ(w.current, f.volume->getVolumeInfo()->getCurrentChid());
    std::unique_ptr<TwLocalVolumeInfo> stored = storedInfo(f.db->inner());
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(5u, stored->getVolumeId());
    EXPECT_EQ(w.saved, stored->getSavedChid());
    EXPECT_EQ(32, stored->getSchema());
    EXPECT_EQ("/tw/1/volinfo", toUtf8(volInfoId().getText()));
}

INSTANTIATE_TEST_SUITE_P(Windows, TwLocalVolumeOpen,
                         ::testing::Values(ChidWindow{0, 11000, 12000}, ChidWindow{12000, 13000, 14000},
                                           ChidWindow{12999, 13000, 14000}));

TEST(TwLocalVolume, ReopeningMovesTheWindowOnAndCloseLeavesTheMembers) {
    VolumeFixture f(true, true, 5);
    f.open();
    f.volume->close();
    EXPECT_FALSE(f.volume->isOpen());
    f.open();
    EXPECT_EQ(13000, f.volume->getVolumeInfo()->getCurrentChid());
    EXPECT_EQ(14000, storedInfo(f.db->inner())->getSavedChid());
    f.volume->close();
    f.volume->close();  // a closed volume: nothing more happens
}

TEST(TwLocalVolume, OpenStoresTheVolumeInfoInTheSqliteFile) {
    VolumeFixture f(true, true, 5);
    f.open();
    f.volume->close();
    const std::string rows = sqlitetest::cli(f.dir, f.file(), "SELECT p FROM TwBase;");
    EXPECT_NE(std::string::npos, rows.find("/tw/1/volinfo")) << rows;
}

struct LoginGuard {
    LoginGuard() { TwLoginManagerTestAccess::reset(); }
    ~LoginGuard() {
        TwLoginManager::instance().setLoginHandler(nullptr);
        TwLoginManagerTestAccess::reset();
    }
};

TEST(TwLocalVolume, ANewClientVolumeSavesTheLoginWithItsVolumeInfo) {
    LoginGuard guard;
    lvtest::GivingLoginHandler handler;
    ASSERT_TRUE(handler.loadLogin());

    test::LogCapture log("datastore.local_volume", TW_LEVEL_INFO);
    VolumeFixture f(true, false, 3);
    ASSERT_TRUE(f.volume->open());
    EXPECT_TRUE(log.contains("Saved login info to local volume after volume bootstrap."));

    TwRecord saved;
    ASSERT_EQ(0, f.db->inner().getRecord(TwDsId(u"/tw/1/login_info"), saved, nullptr));
    std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromRecord(&saved);
    auto* info = dynamic_cast<TwDatastoreLoginInfo*>(object.get());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(u"ann@example.com", info->getLoginInfo().getUsername());
    EXPECT_EQ(3u, storedInfo(f.db->inner())->getVolumeId());
}

TEST(TwLocalVolume, ANewClientVolumeWithoutALoginFailsAndStoresNothing) {
    LoginGuard guard;
    VolumeFixture f(true, false, 3);
    try {
        f.volume->open();
        FAIL() << "open succeeded";
    } catch (const TwVolumeException& e) {
        EXPECT_EQ(u"If we just bootstrapped the volume, we should have a login info, but we don't.", e.getMessage());
    }
    EXPECT_FALSE(f.volume->isOpen());
    f.db->inner().open();
    EXPECT_EQ(nullptr, storedInfo(f.db->inner()));
}

struct Refusal {
    const char* name;
    bool server;
    int32_t configuredId;
    int kind;  // 0 nothing stored, 1 vid 7, 2 a counter at volinfo, 3 vid 0, 4 schema 31
    const char16_t* message;
};

class TwLocalVolumeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TwLocalVolumeRefusal, OpenThrowsAndTheFileStaysAsItWas) {
    const Refusal r = GetParam();
    VolumeFixture f(true, r.server, r.configuredId);
    f.db->inner().open();
    if (r.kind == 1)
        f.put({volInfo(7, 12000, 32)});
    if (r.kind == 2) {
        TwDatastoreCounter counter;
        counter.setPath(volInfoId());
        f.put({*counter.getRecord(true)});
    }
    if (r.kind == 3)
        f.put({volInfo(0, 12000, 32)});
    if (r.kind == 4)
        f.put({volInfo(5, 12000, 31)});
    f.db->inner().close();
    const std::string before = cliRows(f);

    test::LogCapture log("datastore.local_volume", TW_LEVEL_ERROR);
    try {
        f.volume->open();
        FAIL() << "open succeeded";
    } catch (const TwVolumeException& e) {
        EXPECT_EQ(TwString(r.message), e.getMessage());
    }
    EXPECT_FALSE(f.volume->isOpen());
    EXPECT_TRUE(log.contains("error opening volume"));
    EXPECT_FALSE(f.db->isOpen());
    EXPECT_EQ(before, cliRows(f));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwLocalVolumeRefusal,
    ::testing::Values(
        Refusal{"OtherVolumeId", true, 5, 1, u"configured volume id 5 does not match retrieved id 7"},
        Refusal{"ServerWithoutId", true, 0, 0, u"volume id not set"},
        Refusal{"OtherRecordType", true, 5, 2, u"invalid or corrupt vol info"},
        Refusal{"VolumeIdZero", true, 5, 3, u"invalid or corrupt vol info"},
        Refusal{"OtherSchema", false, 5, 4,
                u"Database schema 31 not compatible with app schema 32 - delete databases and re-start"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(TwLocalVolume, AVolumeOverMemoryIsNotPersistentAndAnswersLikeALocalVolume) {
    TwLocalVolume memory;
    memory.setDatabase(std::make_unique<TwMemDatabase>());
    memory.setServer(true);
    memory.setVolumeId(5);
    ASSERT_TRUE(memory.open());
    EXPECT_FALSE(memory.isPersistent());
    EXPECT_TRUE(memory.isLocal());
    EXPECT_EQ(0, memory.getVolumeKind());
    TwQuery query;
    EXPECT_EQ(0, memory.stopQuery(superUser(), query));
    VolumeFixture file(true, true, 5);
    EXPECT_TRUE(file.volume->isPersistent());
}

}  // namespace
