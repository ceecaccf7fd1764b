// Field-level conflict resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwContigBuf.h"
#include "TwException.h"
#include "TwRecord.h"
#include "TwValue.h"

namespace {

constexpr uint32_t kVolume = 9;

struct Side {
    bool present;
    TwRevision revision;
    uint8_t flags;
};

TwRecord withField(const Side& side, int32_t value) {
    TwRecord r;
    if (side.present) {
        r.set("f", value, side.flags);
        r.findField("f").setRevision(side.revision);
    }
    return r;
}

int32_t valueOf(const TwRecord& r) {
    int32_t v = -1;
    r.get("f", v);
    return v;
}

std::vector<uint8_t> bytesOf(const TwRecord& r) {
    const TwContigBuf* b = r.getBuffer();
    return std::vector<uint8_t>(b->data(), b->data() + b->length());
}

TEST(TwRecordConflicts, DecisionsOfEveryMode) {
    const struct {
        uint32_t mode;
        Side from, to;
        const char* reason;
        bool accepted;
        TwRevision result;  // TO's revision afterwards
    } cases[] = {
        // Local save.
        {1, {true, {{9, 4}, {0, 4}}, 0}, {true, {{9, 4}, {9, 4}}, 0}, "dirty", true, {{9, 4}, {9, 5}}},
        {0, {true, {{9, 4}, {0, 4}}, 0}, {false, {}, 0}, "dirty", true, {{0, 0}, {9, 1}}},
        {1, {true, {{9, 4}, {9, 4}}, 0}, {true, {{9, 4}, {9, 4}}, 0}, "not dirty", false, {{9, 4}, {9, 4}}},
        {1, {true, {{9, 4}, {0, 4}}, 0x04}, {true, {{9, 4}, {9, 4}}, 0}, "memory is manually resolved", false, {{9, 4}, {9, 4}}},
        {1, {true, {{9, 4}, {0, 4}}, 0}, {true, {{9, 4}, {9, 4}}, 0x04}, "server is manually resolved", false, {{9, 4}, {9, 4}}},
        // Sync upload: FROM is the client's field, TO the server's.
        {2, {true, {{2, 3}, {2, 5}}, 0x01}, {true, {{1, 1}, {1, 1}}, 0}, "client is local", false, {{1, 1}, {1, 1}}},
        {2, {true, {{2, 3}, {2, 5}}, 0x04}, {true, {{1, 1}, {1, 1}}, 0}, "client is manually resolved", true, {{1, 1}, {2, 5}}},
        {2, {true, {{1, 1}, {0, 1}}, 0}, {true, {{1, 1}, {1, 6}}, 0}, "dirty", true, {{1, 1}, {9, 7}}},
        {2, {true, {{2, 3}, {2, 5}}, 0}, {false, {}, 0}, "not on server", true, {{0, 0}, {2, 5}}},
        {2, {true, {{2, 3}, {2, 5}}, 0}, {true, {{1, 1}, {1, 1}}, 0x04}, "server is manually resolved", true, {{1, 1}, {2, 5}}},
        {2, {true, {{2, 3}, {2, 5}}, 0}, {true, {{1, 1}, {1, 1}}, 0x01}, "server is local", false, {{1, 1}, {1, 1}}},
        {2, {true, {{2, 5}, {2, 5}}, 0}, {true, {{1, 1}, {1, 1}}, 0}, "client is unchanged", false, {{1, 1}, {1, 1}}},
        {2, {true, {{1, 1}, {2, 5}}, 0}, {true, {{0, 0}, {1, 1}}, 0}, "client is based on server and made a change", true, {{0, 0}, {2, 5}}},
        {2, {true, {{1, 1}, {2, 5}}, 0}, {true, {{0, 0}, {3, 1}}, 0}, "client is older than server (different master volume)", false, {{0, 0}, {3, 1}}},
        {2, {true, {{1, 1}, {2, 5}}, 0}, {true, {{0, 0}, {2, 4}}, 0}, "server is based on client volume and client version is newer", true, {{0, 0}, {2, 5}}},
        {2, {true, {{1, 1}, {2, 5}}, 0}, {true, {{0, 0}, {2, 5}}, 0}, "server is based on client volume and client version is not newer", false, {{0, 0}, {2, 5}}},
        // Sync download: FROM is the server's field, TO the client's.
        {3, {true, {{5, 1}, {5, 8}}, 0x01}, {true, {{5, 1}, {5, 3}}, 0}, "server is local", false, {{5, 1}, {5, 3}}},
        {3, {true, {{5, 1}, {5, 8}}, 0x04}, {true, {{5, 1}, {5, 3}}, 0}, "server is manually resolved", false, {{5, 1}, {5, 3}}},
        {3, {true, {{5, 1}, {0, 8}}, 0}, {true, {{5, 1}, {5, 3}}, 0}, "dirty", true, {{5, 1}, {9, 4}}},
        {3, {true, {{5, 1}, {5, 8}}, 0}, {false, {}, 0}, "not on client", true, {{5, 8}, {5, 8}}},
        {3, {true, {{5, 1}, {5, 8}}, 0}, {true, {{5, 1}, {5, 3}}, 0x04}, "client is manually resolved", false, {{5, 1}, {5, 3}}},
        {3, {true, {{5, 1}, {5, 8}}, 0}, {true, {{5, 1}, {5, 3}}, 0x01}, "client is local", false, {{5, 1}, {5, 3}}},
        {3, {true, {{1, 1}, {2, 7}}, 0}, {true, {{2, 7}, {3, 9}}, 0}, "sync re-download", false, {{2, 7}, {3, 9}}},
        {3, {true, {{1, 1}, {2, 7}}, 0}, {true, {{1, 1}, {3, 9}}, 0}, "sync download of change from different client", true, {{2, 7}, {2, 7}}},
        {3, {true, {{5, 1}, {5, 8}}, 0}, {true, {{5, 1}, {5, 3}}, 0}, "sync download of latest client version", true, {{5, 8}, {5, 8}}},
        {3, {true, {{5, 1}, {5, 3}}, 0}, {true, {{5, 1}, {5, 8}}, 0}, "sync download of old client version", false, {{5, 1}, {5, 8}}},
        // Any other mode.
        {7, {true, {{5, 1}, {0, 8}}, 0}, {true, {{5, 1}, {5, 3}}, 0}, "unknown", false, {{5, 1}, {5, 3}}},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.mode) + " " + c.reason;
        test::LogCapture log("framework.record.conflicts", TW_LEVEL_DEBUG2);
        const TwRecord from = withField(c.from, 1);
        TwRecord to = withField(c.to, 2);
        TwRecord::resolveConflicts(from, to, c.mode, kVolume);
        EXPECT_TRUE(log.contains(std::string("         f: ") + (c.accepted ? "accepted" : "rejected") + " because " +
                                 c.reason))
            << what;
        EXPECT_EQ(valueOf(to), c.accepted ? 1 : (c.to.present ? 2 : -1)) << what;
        if (c.accepted || c.to.present)
            EXPECT_EQ(to.findField("f").revision(), c.result) << what;
        else
            EXPECT_FALSE(to.findField("f").isValid()) << what;
    }
}

TEST(TwRecordConflicts, TraceAndStructure) {
    test::LogCapture log("framework.record.conflicts", TW_LEVEL_DEBUG3);
    TwRecord from, to;
    from.setObjectType(TwObjectType(u"T"));
    to.set("onlyTo", int32_t(1), 0);
    TwRecord deeper;
    deeper.set("ab", int32_t(5), 0);
    TwRecord inner;
    inner.set("mid", deeper, 0);
    from.set("outer", inner, 0);
    TwRecord::resolveConflicts(from, to, 1, kVolume);

    EXPECT_EQ(to.getObjectType().getTypePathText(), u"T") << "an untyped TO takes FROM's type";
    EXPECT_TRUE(log.contains("    onlyTo: skipped because not in FROM"));
    EXPECT_TRUE(log.contains("     outer:     field does not exist, creating"));
    EXPECT_TRUE(log.contains("     outer:     new value is a subrecord"));
    EXPECT_TRUE(log.contains("     outer: recursing"));
    EXPECT_TRUE(log.contains("                ab: accepted because dirty")) << "depth 2: 8 + 8 spaces";
    EXPECT_TRUE(log.contains("                ab:     new info is 0.0.9.1"));
    EXPECT_TRUE(log.contains("                ab:     new value is [value int 5]"));
    EXPECT_TRUE(log.contains("                ab: - not recursing into because TO or FROM field is not a record "));
    EXPECT_TRUE(log.contains("*** begin conflict resolution ***"));
    EXPECT_TRUE(log.contains("  type: 1"));
    EXPECT_TRUE(log.contains("vol-id: 9"));
    EXPECT_TRUE(log.contains("*** end conflict resolution ***"));
    int32_t ab = 0;
    TwRecord mid(TwRecord::noStorage), leaf(TwRecord::noStorage);
    to.findField("outer").getRecord(mid);
    mid.findField("mid").getRecord(leaf);
    EXPECT_EQ(leaf.get("ab", ab), 0);
    EXPECT_EQ(ab, 5);
    EXPECT_EQ(to.findField("onlyTo").valueType(), TwValue::TYPE_INT) << "a field only in TO is left alone";
}

TEST(TwRecordConflicts, DroppedWinnersLocalFieldsAndUnknownModes) {
    // A FROM field flagged 0x40 that wins passes its flags and revision, not its value.
    TwRecord from = withField({true, {{1, 1}, {2, 5}}, 0x40}, 1);
    TwRecord to = withField({true, {{1, 1}, {1, 1}}, 0}, 2);
    TwRecord::resolveConflicts(from, to, 2, kVolume);
    EXPECT_EQ(valueOf(to), 2);
    EXPECT_EQ(to.findField("f").flags(), 0x40);
    EXPECT_EQ(to.findField("f").revision(), (TwRevision{{1, 1}, {2, 5}}));
    TwRecord empty;
    TwRecord::resolveConflicts(from, empty, 2, kVolume);
    EXPECT_EQ(empty.fieldCount(), 0u) << "a dropped winner creates nothing";

    // Sub-records: local fields are not descended into when syncing; any other mode still
    // descends, rejecting every field.
    TwRecord sub = withField({true, {{1, 1}, {2, 5}}, 0}, 1);
    for (uint32_t mode : {2u, 7u}) {
        test::LogCapture log("framework.record.conflicts", TW_LEVEL_DEBUG3);
        TwRecord f, t;
        f.set("s", sub, 0x01);
        f.findField("s").setRevision({{1, 1}, {1, 1}});
        t.set("s", withField({true, {{1, 1}, {1, 1}}, 0}, 2), 0);
        t.findField("s").setRevision({{1, 1}, {1, 1}});
        TwRecord::resolveConflicts(f, t, mode, kVolume);
        if (mode == 2) {
            EXPECT_TRUE(log.contains("         s: - not recursing into because TO or FROM field is local "));
        } else {
            EXPECT_TRUE(log.contains("         s: rejected because unknown"));
            EXPECT_TRUE(log.contains("             f: rejected because unknown")) << "sub-records are descended into";
        }
    }
}

TEST(TwRecordConflicts, FailureLeavesTheTargetAsItWas) {
    // "a" is accepted before "z" fails: TO, and the parent that TO is a live view of, keep
    // their bytes.
    TwRecord from;
    from.set("a", int32_t(1), 0);
    from.set("z", int32_t(2), 0);
    from.findField("z").setRevision({{9, 1}, {9, 1}});
    TwRecord parent;
    TwRecord stored;
    stored.set("a", int32_t(0), 0);
    parent.set("sub", stored, 0);
    TwRecord to(TwRecord::noStorage);
    parent.findField("sub").openRecord(to);
    to.findField("a").setRevision({{9, 1}, {9, 1}});
    const std::vector<uint8_t> before = bytesOf(parent);

    test::LogCapture log("framework.record", TW_LEVEL_ERROR);
    try {
        TwRecord::resolveConflicts(from, to, 1, kVolume);
        ADD_FAILURE() << "resolved";
    } catch (const TwRecordException& e) {
        EXPECT_EQ(e.getMessage(), u"in-memory field 'z' not dirtied, and does not exist in new record");
    }
    EXPECT_TRUE(log.contains("THROW: TwRecordException: in-memory field 'z'"));
    EXPECT_EQ(bytesOf(parent), before);
    int32_t a = -1;
    EXPECT_EQ(to.get("a", a), 0);
    EXPECT_EQ(a, 0) << "no half merge";
    EXPECT_TRUE(to.getObjectType().isEmpty());

    // The same merge without the failing field goes through the view into the parent.
    TwRecord good;
    good.set("a", int32_t(1), 0);
    TwRecord::resolveConflicts(good, to, 1, kVolume);
    TwRecord check(TwRecord::noStorage);
    parent.findField("sub").getRecord(check);
    EXPECT_EQ(check.get("a", a), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(check.findField("a").revision(), (TwRevision{{9, 1}, {9, 2}}));
}

}  // namespace
