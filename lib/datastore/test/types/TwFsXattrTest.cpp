// Extended attributes: the checksum, the order-free total hash, refused empty values, the
// stored form with a recomputed missing hash, the audit dump and the hand-over of a set.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "TwAuditDump.h"
#include "TwFileGroup.h"
#include "TwFsXattr.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"

namespace {

uint32_t checksumOf(const std::vector<uint8_t>& bytes) { return TwFsXattr::checksum(bytes.data(), bytes.size()); }

// The hash one attribute adds: the checksum of its name as little-endian UTF-16 times that of
// its value.
uint64_t termOf(const TwString& name, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> units;
    for (char16_t c : name) {
        units.push_back(static_cast<uint8_t>(c & 0xFF));
        units.push_back(static_cast<uint8_t>(c >> 8));
    }
    return static_cast<uint64_t>(checksumOf(units)) * checksumOf(value);
}

TEST(TwFsXattr, ChecksumOfSpans) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t expected;
    } cases[] = {
        {{'a', 'b', 'c'}, 38404390u},
        {{}, 0xFFFFFFFFu},
        {{200}, 0xFFC7FFC7u},  // 200 counts as -56, not as 200 (which would give 0x00C800C8)
        {{0}, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checksumOf(c.bytes), c.expected) << c.bytes.size();
}

TEST(TwFsXattr, TotalHashIsTheOrderFreeSumOfItsAttributes) {
    TwFsXattr empty;
    EXPECT_EQ(empty.computeTotalHash(), 0u);

    TwFsXattr ab;
    ab.set(u"user.a", {1, 2, 3});
    ab.set(u"user.b", {'x'});
    TwFsXattr ba;
    ba.set(u"user.b", {'x'});
    ba.set(u"user.a", {1, 2, 3});
    EXPECT_EQ(ab.computeTotalHash(), termOf(u"user.a", {1, 2, 3}) + termOf(u"user.b", {'x'}));
    EXPECT_EQ(ab.computeTotalHash(), ba.computeTotalHash());

    // A replaced value and an erased attribute count from then on.
    ab.set(u"user.a", {9});
    EXPECT_EQ(ab.computeTotalHash(), termOf(u"user.a", {9}) + termOf(u"user.b", {'x'}));
    EXPECT_EQ(ab.erase(u"user.b"), 1u);
    EXPECT_EQ(ab.erase(u"user.b"), 0u);
    EXPECT_EQ(ab.computeTotalHash(), termOf(u"user.a", {9}));
    EXPECT_EQ(ab.getNames(), std::vector<TwString>{u"user.a"});
}

TEST(TwFsXattr, AnEmptyValueIsRefusedAndLogged) {
    twtest::MessageCapture log("fs.stat.xattr", TW_LEVEL_ERROR);
    TwFsXattr set;
    set.set(u"user.a", {7});
    const uint64_t before = set.computeTotalHash();
    set.set(u"user.a", {});
    set.set(u"user.new", {});
    EXPECT_TRUE(log.hasErrorLine("TwFsXattr.cpp", "trying to set empty xattr at \"user.a\""));
    EXPECT_TRUE(log.hasErrorLine("TwFsXattr.cpp", "trying to set empty xattr at \"user.new\""));
    ASSERT_NE(set.get(u"user.a"), nullptr);
    EXPECT_EQ(*set.get(u"user.a"), std::vector<uint8_t>{7});
    EXPECT_FALSE(set.contains(u"user.new"));
    EXPECT_EQ(set.computeTotalHash(), before);
}

TEST(TwFsXattr, StoredFormAndAMissingHash) {
    TwFileGroup group;
    group.setPath(TwDsId(u"/tw/7/abc"));
    group.getXattrs()->set(u"user.tag", {1, 2, 3});
    TwRecord stored;
    group.save(stored);
    EXPECT_EQ(stored.findField("xattr").flags(), 0) << "synced";
    EXPECT_EQ(stored.findField("xattc").flags(), 0) << "synced";
    const uint64_t expected = termOf(u"user.tag", {1, 2, 3});

    // Without "xattc" (or with 0) the hash is recomputed from the values, not taken as 0.
    TwRecord noHash = typestest::without(stored, "xattc");
    TwRecord zeroHash(stored);
    zeroHash.set("xattc", uint64_t(0), TwRecordField::KEEP_FLAGS);
    for (const TwRecord* r : {&noHash, &zeroHash}) {
        TwFileGroup loaded;
        loaded.load(*r);
        EXPECT_EQ(loaded.getXattrs()->computeTotalHash(), expected);
    }
    // A stored hash is taken as it stands.
    TwRecord otherHash(stored);
    otherHash.set("xattc", uint64_t(5), TwRecordField::KEEP_FLAGS);
    TwFileGroup loaded;
    loaded.load(otherHash);
    EXPECT_EQ(loaded.getXattrs()->computeTotalHash(), 5u);
}

TEST(TwFsXattr, AuditDumpAndTakeOver) {
    ScratchDir dir;
    auto dumpOf = [&](TwFsXattr& set, bool& answered) {
        {
            TwAuditDump dump;
            EXPECT_TRUE(dump.open(dir.tw("audit.xml")));
            dump.startElement("file");
            answered = set.auditDump(dump);
            dump.endElement();
        }
        std::ifstream in(dir.native("audit.xml"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    bool answered = true;
    TwFsXattr empty;
    const std::string none = dumpOf(empty, answered);
    EXPECT_FALSE(answered);
    EXPECT_EQ(none.find("xattr"), std::string::npos) << none;

    TwFsXattr set;
    set.set(u"user.a", {1, 2, 0xab});
    const std::string text = dumpOf(set, answered);
    EXPECT_TRUE(answered);
    EXPECT_NE(text.find("xattr:user.a=\"cb=3,data=[12ab]\""), std::string::npos) << text;
    char hex[32];
    snprintf(hex, sizeof hex, "xattr_checksum=\"%llx\"", static_cast<unsigned long long>(set.computeTotalHash()));
    EXPECT_NE(text.find(hex), std::string::npos) << text;

    TwFsXattr target;
    target.set(u"user.old", {4});
    const uint64_t total = set.computeTotalHash();
    target.takeOver(set);
    EXPECT_EQ(target.getNames(), std::vector<TwString>{u"user.a"});
    EXPECT_EQ(target.computeTotalHash(), total);
    EXPECT_TRUE(set.getNames().empty());
    EXPECT_EQ(set.computeTotalHash(), 0u);
    EXPECT_EQ(set.readFromFile(u"/nonexistent"), 0);
    EXPECT_TRUE(set.getNames().empty());
}

}  // namespace
