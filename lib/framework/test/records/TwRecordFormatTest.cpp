// The serialized record: exact bytes of compaction, reading back, and every refusal of the
// reader on malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwException.h"
#include "TwProtocolCore.h"
#include "TwRecord.h"
#include "TwRecordTestSupport.h"
#include "TwValue.h"
#include "TwVersion.h"

namespace {

using twtest::bytesOf;

using twtest::Bytes;

Bytes serialized(const TwRecord& r) {
    TwRecord copy(r);
    copy.compact();
    return bytesOf(copy);
}

// Reads a serialized record from a stream buffer into target.
void readInto(TwRecord& target, const Bytes& bytes) {
    TwBufChain chain(false, 64);
    TwBufCursor w(chain), r(chain);
    w.write(bytes.data(), bytes.size());
    target.readObject(r);
}

int64_t intField(const TwRecord& r, const char* name) {
    TwValue v;
    int64_t n = -999;
    TwRecordField f = r.findField(name);
    if (f.isValid() && f.getValue(v))
        v.getInt64(n);
    return n;
}

void setInt(TwRecord& r, const char* name, int64_t v) { r.getOrAddField(name).setValue(TwValue(v), TwRecordField::KEEP_FLAGS); }

TEST(TwRecordFormat, EmptyRecordCompactsToThirtyOneBytes) {
    TwRecord r;
    EXPECT_EQ(serialized(r), (Bytes{0x00, 0x00, 0x00, 0x1F, 0x54, 0x57, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x0D,  //
                                    0x0A, 0x01, 0x02, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00,              //
                                    0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(TwRecordFormat, OneFieldRecordHasTheExactLayout) {
    TwRecord r;
    setInt(r, "a", 1);
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x3C, 0x54, 0x57, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x0D,              // header
        0x0A, 0x01, 0x02, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00,                          // root
        0x0A, 0x02, 0x01, 0x00, 0x00, 0x00, 0x23, 0x00, 0x00, 0x00, 0x01,                          // table
        0x0F, 0x03, 0x03, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x00, 0x00,  // field
        0x04, 0x15, 0x00, 0x61, 0x00,                                                              // name
        0x03, 0x12, 0x00, 0x01};                                                                   // value
    const Bytes once = serialized(r);
    EXPECT_EQ(once, expected);

    TwRecord compacted(r);
    compacted.compact();
    compacted.compact();
    EXPECT_EQ(bytesOf(compacted), expected) << "compacting twice gives the same bytes";
}

TEST(TwRecordFormat, WrittenRecordReadsBackEqual) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwThing.TwBase"));
    setInt(r, "n", -5);
    r.getOrAddField("s").setValue(TwValue(u"t\u00e9xt"), 0x01);
    TwRecordField sub = r.getOrAddField("sub");
    sub.makeRecord(4);
    TwRecord view(TwRecord::noStorage);
    sub.openRecord(view);
    view.setObjectType(TwObjectType(u"TwInner"));
    setInt(view, "x", 9);
    view.findField("x").setRevision(TwRevision{{3, 10}, {3, 10}});

    r.compact();
    TwBufChain chain(true, 16);
    TwBufCursor w(chain), rd(chain);
    r.writeObject(w);
    EXPECT_EQ(w.position(), r.getBuffer()->length());

    TwRecord back(TwRecord::noStorage);
    back.readObject(rd);
    EXPECT_EQ(bytesOf(back), bytesOf(r));
    EXPECT_EQ(back.getObjectType(), TwObjectType(u"TwThing.TwBase"));
    EXPECT_EQ(intField(back, "n"), -5);
    EXPECT_EQ(back.findField("s").flags(), 0x01);
    TwRecord inner(TwRecord::noStorage);
    ASSERT_TRUE(back.findField("sub").getRecord(inner));
    EXPECT_EQ(inner.getObjectType(), TwObjectType(u"TwInner"));
    EXPECT_EQ(intField(inner, "x"), 9);
    EXPECT_EQ(inner.findField("x").revision(), (TwRevision{{3, 10}, {3, 10}}));
    EXPECT_EQ(serialized(back), bytesOf(r));
}

TEST(TwRecordFormat, CompactionSharesEqualBlocksAndDropsDroppedFields) {
    // Two sub-records with the same field names and values store each name and value once.
    TwRecord r;
    for (const char* name : {"first", "second"}) {
        TwRecordField f = r.getOrAddField(name);
        f.makeRecord(32);
        TwRecord v(TwRecord::noStorage);
        f.openRecord(v);
        setInt(v, "common_field_name", 7);
    }
    const Bytes bytes = serialized(r);
    const std::string text(bytes.begin(), bytes.end());
    const std::string name = "common_field_name";
    EXPECT_EQ(text.find(name), text.rfind(name)) << "the name block is stored once";

    TwRecord plain;
    setInt(plain, "a", 1);
    setInt(plain, "b", 2);
    TwRecord dropped(plain);
    dropped.findField("b").setFlags(TwRecordField::DROPPED);
    TwRecord compacted(dropped);
    compacted.compact();
    EXPECT_EQ(compacted.fieldCount(), 1u);
    EXPECT_FALSE(compacted.findField("b").isValid());
    EXPECT_LT(serialized(dropped).size(), serialized(plain).size());
    // A compacted table has no free slots; the next field grows it to 32.
    setInt(compacted, "c", 3);
    const TwContigBuf* buf = compacted.getBuffer();
    EXPECT_EQ(buf->getSlotCount(buf->readSlot(compacted.getRoot(), 0)), 32u);
    EXPECT_EQ(compacted.fieldCount(), 2u);
}

TEST(TwRecordFormat, CompactionOfALargeRecordSharesEachEqualValueOnce) {
    // Hundreds of fields over five values: far more blocks than a small record has, so the
    // table of blocks already copied must grow while it keeps every earlier entry.
    TwRecord r;
    constexpr int kFields = 600;
    for (int i = 0; i < kFields; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "f%03d", i);
        setInt(r, name, 1000 + i % 5);
    }
    TwRecord compacted(r);
    compacted.compact();
    uint32_t offsets[5] = {};
    for (int i = 0; i < kFields; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "f%03d", i);
        ASSERT_EQ(intField(compacted, name), 1000 + i % 5) << name;
        const uint32_t at = compacted.findField(name).valueOffset();
        if (i < 5)
            offsets[i] = at;
        else
            EXPECT_EQ(at, offsets[i % 5]) << name << " shares the block of its equal value";
    }
    EXPECT_EQ(std::set<uint32_t>(std::begin(offsets), std::end(offsets)).size(), 5u) << "unequal values stay apart";
    TwRecord again(compacted);
    again.compact();
    EXPECT_EQ(bytesOf(again), bytesOf(compacted));
}

// --- refusals of the reader ------------------------------------------------------------------

enum class Kind { Record, Version, Buffer, Io };

struct Refusal {
    const char* what;
    std::function<void(Bytes&)> mutate;
    Kind kind;
    const char* message;
};

void put32(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

TEST(TwRecordFormat, MalformedInputIsRefusedAndTheTargetIsUnchanged) {
    TwRecord one;
    setInt(one, "a", 1);
    const Bytes good = serialized(one);  // the 60-byte layout above
    // Offsets in it: root 13, table 24 (slots at 27, used count at 31), field 35 (slots at 38,
    // 42, 46; flags at 50), name 51, value 56.
    const Refusal cases[] = {
        {"buffer below the header", [](Bytes& b) { b.resize(12); put32(b, 0, 12); }, Kind::Record,
         "invalid record: bad size"},
        {"size field below 4", [](Bytes& b) { put32(b, 0, 3); }, Kind::Record, "invalid record: bad size"},
        {"size above the bytes there", [](Bytes& b) { put32(b, 0, 1000); }, Kind::Io, "Incomplete Read"},
        {"size above the limit", [](Bytes& b) { put32(b, 0, 0xFFFFFFF0u); }, Kind::Record,
         "invalid record: size 4294967280 is above the limit of 67108864 bytes"},
        {"bad tag", [](Bytes& b) { b[5] = 'X'; }, Kind::Record, "invalid record: bad tag"},
        {"tag not terminated", [](Bytes& b) { b.resize(13); put32(b, 0, 13); b[6] = 'x'; b[7] = 'y';
                                              for (size_t i = 8; i < 13; ++i) b[i] = 1; }, Kind::Buffer,
         "offset is passed the end of buffer"},
        {"older major version", [](Bytes& b) { b[7] = 4; }, Kind::Version,
         "Incompatible version 4.2 for type record (requires compatibility with 5.2)"},
        {"newer major version", [](Bytes& b) { b[7] = 6; b[8] = 2; }, Kind::Version,
         "Incompatible version 6.2 for type record (requires compatibility with 5.2)"},
        {"root outside the buffer", [](Bytes& b) { b.resize(13); put32(b, 0, 13); }, Kind::Record,
         "invalid record: bad block offset"},
        {"missing table of contents", [](Bytes& b) { put32(b, 16, 0); }, Kind::Record,
         "invalid record: record has no toc block"},
        {"table of the wrong type", [](Bytes& b) { put32(b, 16, 35); }, Kind::Record,
         "invalid record: toc block is not the correct type"},
        {"record with one slot", [](Bytes& b) { b[15] = 1; }, Kind::Record, "invalid record: bad record subblock count"},
        {"table too short", [](Bytes& b) { b[24] = 0x09; }, Kind::Record, "invalid record: bad toc block size"},
        {"used count above the slots", [](Bytes& b) { put32(b, 31, 2); }, Kind::Record,
         "invalid record: bad toc used field count"},
        {"used slot is zero", [](Bytes& b) { put32(b, 27, 0); }, Kind::Record, "invalid record: used toc field is zero"},
        {"table points at a name", [](Bytes& b) { put32(b, 27, 51); }, Kind::Record,
         "invalid record: field block is not the correct type"},
        {"block offset outside", [](Bytes& b) { put32(b, 27, 60); }, Kind::Record, "invalid record: bad block offset"},
        {"block size wraps", [](Bytes& b) { b[51] = 0xFD; }, Kind::Record, "invalid record: bad block size"},
        {"block runs past the end", [](Bytes& b) { b[51] = 0x20; }, Kind::Record,
         "invalid record: bad block offset or size"},
        {"slot table past the block", [](Bytes& b) { b[57] = 3; b[58] = 2; }, Kind::Record,
         "invalid record: bad block size"},
        {"root inside the header", [](Bytes& b) { put32(b, 9, 0); }, Kind::Record, "invalid record: bad block size"},
        {"object type not terminated", [](Bytes& b) { put32(b, 20, 56); }, Kind::Record,
         "invalid record: object type is not terminated"},
        {"root is a value block", [](Bytes& b) { put32(b, 9, 56); }, Kind::Record,
         "invalid record: root is not a record block"},
        {"field with two slots", [](Bytes& b) { b[37] = 2; }, Kind::Record, "invalid record: bad field subblock count"},
        {"field without flags byte", [](Bytes& b) { b[35] = 0x0E; }, Kind::Record, "invalid record: bad field block size"},
        {"field without name", [](Bytes& b) { put32(b, 38, 0); }, Kind::Record, "invalid record: field has no name block"},
        {"field without value", [](Bytes& b) { put32(b, 42, 0); }, Kind::Record, "invalid record: field has no data block"},
        {"revision of the wrong type", [](Bytes& b) { put32(b, 46, 56); }, Kind::Record,
         "invalid record: revision block is not the correct type"},
        {"value block with a child", [](Bytes& b) { b[58] = 1; }, Kind::Record,
         "invalid record: value block has child blocks"},
        {"name without terminator", [](Bytes& b) { b[55] = 'b'; }, Kind::Record,
         "invalid record: field name is not terminated"},
        {"value points back at the root", [](Bytes& b) { put32(b, 42, 13); }, Kind::Record,
         "invalid record: block depth is too deep"},
    };
    for (const Refusal& c : cases) {
        Bytes bytes = good;
        c.mutate(bytes);
        TwRecord target;
        setInt(target, "keep", 42);
        const Bytes before = bytesOf(target);
        std::string message = "(no exception)";
        Kind kind = Kind::Record;
        try {
            readInto(target, bytes);
        } catch (const TwIncompatibleVersionException& e) {
            kind = Kind::Version, message = toUtf8(e.getMessage());
            EXPECT_EQ(e.getTypeName(), u"record");
            EXPECT_EQ(e.getRequired().getMajor(), 5);
        } catch (const TwRecordException& e) {
            kind = Kind::Record, message = toUtf8(e.getMessage());
        } catch (const TwContigBufException& e) {
            kind = Kind::Buffer, message = toUtf8(e.getMessage());
        } catch (const TwIoException& e) {
            kind = Kind::Io, message = toUtf8(e.getMessage());
        }
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(bytesOf(target), before) << c.what << ": the target record keeps its view";
        EXPECT_EQ(intField(target, "keep"), 42) << c.what;
    }
}

TEST(TwRecordFormat, OrderOfFieldsAndRevisionBlocksAreChecked) {
    TwRecord two;
    setInt(two, "a", 1);
    setInt(two, "b", 2);
    two.findField("b").setRevision(TwRevision{{1, 2}, {3, 4}});
    const Bytes good = serialized(two);
    TwRecord ok(TwRecord::noStorage);
    readInto(ok, good);

    const TwContigBuf* buf = ok.getBuffer();
    const uint32_t toc = buf->readSlot(ok.getRoot(), 0);
    const uint32_t slot0 = buf->slotAt(toc, 0);
    const uint32_t fieldB = buf->readSlot(toc, 1);
    const uint32_t revision = buf->readSlot(fieldB, 2);

    Bytes swapped = good;
    std::swap_ranges(swapped.begin() + slot0, swapped.begin() + slot0 + 4, swapped.begin() + slot0 + 4);
    // Field b takes field a's name block: two fields of one name.
    Bytes same = good;
    const uint32_t nameA = buf->readSlot(buf->readSlot(toc, 0), 0);
    put32(same, buf->slotAt(fieldB, 0), nameA);
    Bytes shortRevision = good;
    shortRevision[revision] -= 1;
    // The first number takes the 3-byte form: the four numbers end past the block.
    Bytes longNumbers = good;
    longNumbers[revision + 3] = 0xFF;
    const struct {
        Bytes bytes;
        const char* message;
    } cases[] = {
        {swapped, "invalid record: fields are out of order"},
        {same, "invalid record: fields are out of order"},
        {shortRevision, "invalid record: bad revision block size"},
        {longNumbers, "invalid record: bad revision block size"},
    };
    for (const auto& c : cases) {
        TwRecord target(TwRecord::noStorage);
        try {
            readInto(target, c.bytes);
            ADD_FAILURE() << c.message;
        } catch (const TwRecordException& e) {
            EXPECT_EQ(toUtf8(e.getMessage()), c.message);
        }
        EXPECT_FALSE(target.hasStorage());
    }
}

TEST(TwRecordFormat, MinorVersionAndOverrideOfTheProtocolVersion) {
    TwRecord r;
    Bytes b = serialized(r);
    b[8] = 7;  // 5.7 is read by a reader at 5.2
    TwRecord back(TwRecord::noStorage);
    readInto(back, b);
    EXPECT_TRUE(back.hasStorage());

    TwProtocolCore::setOverrideVersion(6, 0);
    Bytes six = serialized(r);
    EXPECT_EQ(six[7], 6);
    EXPECT_EQ(six[8], 0);
    EXPECT_THROW(readInto(back, b), TwIncompatibleVersionException);
    TwProtocolCore::setOverrideVersion(5, 2);
}

// A record nested `levels` deep below the top one, whose deepest record holds one field.
TwRecord nested(int levels) {
    TwRecord top;
    TwRecord view(TwRecord::noStorage);
    TwRecordField f = top.getOrAddField("n");
    f.makeRecord(1);
    f.openRecord(view);  // a live view: its writes go into top
    for (int i = 1; i < levels; ++i) {
        f = view.getOrAddField("n");
        f.makeRecord(1);
        f.openRecord(view);
    }
    setInt(view, "leaf", 1);
    return top;
}

TEST(TwRecordFormat, DepthCountsBlocks) {
    TwRecord fifteen(TwRecord::noStorage);
    readInto(fifteen, serialized(nested(15)));
    EXPECT_TRUE(fifteen.hasStorage()) << "values of a record 15 levels down lie at depth 49";
    TwRecord sixteen(TwRecord::noStorage);
    try {
        readInto(sixteen, serialized(nested(16)));
        ADD_FAILURE();
    } catch (const TwRecordException& e) {
        EXPECT_EQ(e.getMessage(), u"invalid record: block depth is too deep");
    }
}

// Builds a serialized record by hand: header, then blocks appended by the caller.
class Builder {
public:
    Builder() { m_b.appendBytes("\0\0\0\0TW\0\x05\x02\0\0\0\0", 13); }
    TwContigBuf& buf() { return m_b; }
    Bytes finish(uint32_t root) {
        m_b.writeU32At(0, m_b.length());
        m_b.writeU32At(9, root);
        return Bytes(m_b.data(), m_b.data() + m_b.length());
    }
    uint32_t text(uint8_t tag, const std::string& s) {
        const uint32_t at = m_b.writeBlock(tag, 0, static_cast<uint32_t>(s.size() + 1), TwContigBuf::KEEP_DATA);
        std::memcpy(m_b.writablePointerAt(m_b.dataStart(at)), s.c_str(), s.size() + 1);
        return at;
    }
    uint32_t toc(const std::vector<uint32_t>& fields) {
        const uint32_t at = m_b.writeBlock(2, static_cast<uint32_t>(fields.size()), 4, 0);
        m_b.writeU32At(m_b.dataStart(at), static_cast<uint32_t>(fields.size()));
        for (size_t i = 0; i < fields.size(); ++i)
            m_b.writeSlot(at, static_cast<uint32_t>(i), fields[i]);
        return at;
    }

private:
    TwContigBuf m_b;
};

TEST(TwRecordFormat, OnlyLeafBlocksMayBeShared) {
    // Forty field blocks, each with two extra slots pointing at the one before it: 2^40 paths
    // through a buffer of a few kilobytes. The name and value blocks shared by all of them are
    // fine; the shared field blocks are not.
    Builder b;
    const uint32_t name = b.text(21, "a");
    const uint32_t value = b.buf().writeBlock(17, 0, 0, 0);
    uint32_t previous = b.buf().writeBlock(3, 3, 1, 0);
    b.buf().writeSlot(previous, 0, name);
    b.buf().writeSlot(previous, 1, value);
    for (int i = 0; i < 40; ++i) {
        const uint32_t f = b.buf().writeBlock(3, 5, 1, 0);
        b.buf().writeSlot(f, 0, name);
        b.buf().writeSlot(f, 1, value);
        b.buf().writeSlot(f, 3, previous);
        b.buf().writeSlot(f, 4, previous);
        previous = f;
    }
    const uint32_t toc = b.toc({previous});
    const uint32_t root = b.buf().writeBlock(1, 2, 0, 0);
    b.buf().writeSlot(root, 0, toc);
    const Bytes bytes = b.finish(root);

    const auto start = std::chrono::steady_clock::now();
    TwRecord r(TwRecord::noStorage);
    try {
        readInto(r, bytes);
        ADD_FAILURE();
    } catch (const TwRecordException& e) {
        EXPECT_EQ(e.getMessage(), u"invalid record: block is the child of more than one slot");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(r.hasStorage());
}

TEST(TwRecordFormat, ValidationWorkIsCapped) {
    // Thousands of tables whose two fields share two long names that differ only in their last
    // byte, so that each table costs a long comparison.
    Builder b;
    const std::string stem(60000, 'a');
    const uint32_t value = b.buf().writeBlock(17, 0, 0, 0);
    const uint32_t names[2] = {b.text(21, stem + 'b'), b.text(21, stem + 'c')};
    auto fieldNamed = [&](uint32_t name) {
        const uint32_t f = b.buf().writeBlock(3, 3, 1, 0);
        b.buf().writeSlot(f, 0, name);
        b.buf().writeSlot(f, 1, value);
        return f;
    };
    std::vector<uint32_t> tables;
    for (int i = 0; i < 3000; ++i)
        tables.push_back(b.toc({fieldNamed(names[0]), fieldNamed(names[1])}));
    const uint32_t root = b.buf().writeBlock(1, static_cast<uint32_t>(tables.size() + 1), 0, 0);
    b.buf().writeSlot(root, 0, tables[0]);
    for (size_t i = 1; i < tables.size(); ++i)
        b.buf().writeSlot(root, static_cast<uint32_t>(i + 1), tables[i]);
    TwRecord r(TwRecord::noStorage);
    try {
        readInto(r, b.finish(root));
        ADD_FAILURE();
    } catch (const TwRecordException& e) {
        EXPECT_EQ(e.getMessage(), u"invalid record: too complex to validate");
    }
}

TEST(TwRecordFormat, StoredBytesAreReadFromATwBuf) {
    TwRecord r;
    setInt(r, "a", 1);
    const Bytes bytes = serialized(r);
    auto* area = new uint8_t[bytes.size()];
    std::memcpy(area, bytes.data(), bytes.size());
    TwRecord back(TwRecord::noStorage);
    back.fromTwBuf(std::make_unique<TwBuf>(area, bytes.size(), bytes.size(), true), true);
    EXPECT_EQ(back.getBuffer()->data(), area) << "the stored bytes are taken over, not copied";
    EXPECT_EQ(intField(back, "a"), 1);

    TwBuf raw;
    back.copyRawBytes(raw);
    EXPECT_EQ(Bytes(raw.data(), raw.data() + raw.length()), bytes);
}

}  // namespace
