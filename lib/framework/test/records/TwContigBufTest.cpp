#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwException.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const TwContigBuf& b, uint32_t from = 0) { return Bytes(b.data() + from, b.data() + b.length()); }

TwString contigError(std::function<void()> f) {
    try {
        f();
    } catch (const TwContigBufException& e) {
        return e.getMessage();
    }
    return u"(no exception)";
}

TEST(TwContigBuf, CompactNumbersAtPositions) {
    const struct {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {252, {0xFC}},
        {300, {0xFF, 0x01, 0x2C}},
        {65535, {0xFF, 0xFF, 0xFF}},
        {70000, {0xFE, 0x00, 0x01, 0x11, 0x70}},
        {4294967295u, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
        {4294967296ull, {0xFD, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        TwContigBuf b;
        b.appendCompact(c.value);
        EXPECT_EQ(bytesOf(b), c.bytes) << c.value;
        EXPECT_EQ(TwContigBuf::compactSize(c.value), c.bytes.size());
        uint32_t pos = 0;
        EXPECT_EQ(b.readCompactAt(pos), c.value);
        EXPECT_EQ(pos, c.bytes.size());
    }
    TwContigBuf longForm;
    longForm.appendBytes("\xFF\x00\x07", 3);
    uint32_t pos = 0;
    EXPECT_EQ(longForm.readCompactAt(pos), 7u);
}

TEST(TwContigBuf, BoundsCheckedAccessorsNameTheirFailure) {
    TwContigBuf b;
    b.appendBytes("\x01\x02\x03", 3);
    EXPECT_EQ(b.readU16At(1), 0x0203);
    EXPECT_EQ(contigError([&] { b.readU16At(2); }), u"offset is past the end of buffer");
    EXPECT_EQ(contigError([&] { b.readU8At(3); }), u"offset is past the end of buffer");
    EXPECT_EQ(contigError([&] { b.writeU32At(0, 1); }), u"offset is past the end of buffer");
    EXPECT_EQ(contigError([&] { b.readU64At(0xFFFFFFF0u); }), u"offset is past the end of buffer");
    EXPECT_EQ(b.pointerAt(3), b.data() + 3) << "the end itself is addressable";
    EXPECT_EQ(contigError([&] { b.pointerAt(4); }), u"offset is passed the end of buffer");
    uint32_t pos = 0;
    EXPECT_EQ(contigError([&] { b.readTextAt(pos); }), u"offset is passed the end of buffer")
        << "a text must end inside the buffer";
    b.appendU8(0);
    EXPECT_STREQ(b.readTextAt(pos), "\x01\x02\x03");
    EXPECT_EQ(pos, 4u);
}

TEST(TwContigBuf, GrowthDoublesFromThirtyTwo) {
    TwContigBuf b;
    b.reserve(1);
    EXPECT_EQ(b.capacity(), 32u);
    b.setLength(30);
    b.reserve(5);
    EXPECT_EQ(b.capacity(), 64u);
    TwContigBuf c;
    c.reserve(32);
    c.setLength(10);
    c.reserve(100);
    EXPECT_EQ(c.capacity(), 110u) << "a request above the doubled size is met exactly";
    EXPECT_THROW(c.reserve(0xFFFFFFFFull), TwContigBufException);
    EXPECT_EQ(c.length(), 10u);
}

TEST(TwContigBuf, BlocksAreLaidOutAsLengthTypeCountSlotsData) {
    TwContigBuf b;
    EXPECT_EQ(b.writeBlock(2, 32, 4, 0), 0u);
    ASSERT_EQ(b.length(), 135u);
    EXPECT_EQ(b.data()[0], 0x86);
    EXPECT_EQ(b.data()[1], 0x02);
    EXPECT_EQ(b.data()[2], 0x20);
    EXPECT_EQ(Bytes(b.data() + 3, b.data() + 135), Bytes(132, 0));
    EXPECT_EQ(b.getSlotCount(0), 32u);
    EXPECT_EQ(b.dataStart(0), 131u);
    EXPECT_EQ(b.getPayloadLength(0), 4u);
    EXPECT_EQ(b.slotAt(0, 31), 127u);

    TwContigBuf v;
    v.beginBlock(21, 0);
    const uint32_t mark = v.mark();
    v.appendCString("abc");
    const uint32_t at = v.endBlock();
    EXPECT_EQ(at, mark + 4);
    EXPECT_EQ(bytesOf(v, at), (Bytes{0x06, 0x15, 0x00, 'a', 'b', 'c', 0}));
    EXPECT_EQ(Bytes(v.data(), v.data() + at), Bytes(4, 0)) << "the unused reserve is zeroed";
    EXPECT_STREQ(v.blockText(at), "abc");
}

TEST(TwContigBuf, BlockTextMustEndInsideItsBlock) {
    // A string block "ab" without terminator, followed by a zero byte of another block.
    TwContigBuf b;
    b.appendBytes("\x04\x15\x00\x61\x62\x00", 6);
    EXPECT_EQ(contigError([&] { b.blockText(0); }), u"offset is passed the end of buffer");
    // A block whose length reaches past the buffer.
    TwContigBuf c;
    c.appendBytes("\x09\x15\x00\x61\x00", 5);
    EXPECT_EQ(contigError([&] { c.blockText(0); }), u"offset is passed the end of buffer");
    EXPECT_EQ(contigError([&] { c.slotAt(0, 1); }), u"offset is passed the end of buffer");
}

TEST(TwContigBuf, WideTextIsEncodedUnitByUnit) {
    TwContigBuf b;
    b.appendWideText(u"a\u00e9\U0001F600");
    EXPECT_EQ(bytesOf(b), (Bytes{'a', 0xC3, 0xA9, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80, 0}));
}

TEST(TwContigBuf, AdoptAssignAndTakeOverATwBuf) {
    TwContigBuf b;
    b.adopt(nullptr, 0, 0);
    EXPECT_EQ(b.length(), 0u);
    b.appendU32(0x01020304);
    EXPECT_EQ(contigError([&] { b.adopt(nullptr, 0, 0); }), u"invalid data");
    EXPECT_EQ(b.readU32At(0), 0x01020304u) << "a refused adopt leaves the buffer as it was";

    TwContigBuf copy;
    copy.copyFrom(b);
    EXPECT_EQ(bytesOf(copy), bytesOf(b));
    EXPECT_EQ(copy.capacity(), 4u);

    auto* area = new uint8_t[8]{9, 8, 7};
    TwBuf owned(area, 8, 3, true);
    TwContigBuf taken;
    taken.adoptFrom(owned);
    EXPECT_EQ(taken.data(), area);
    EXPECT_EQ(taken.length(), 3u);
    EXPECT_EQ(taken.capacity(), 8u);
    EXPECT_EQ(owned.data(), nullptr);
    taken.shrinkToFit();
    EXPECT_EQ(taken.capacity(), 3u);

    uint8_t foreign[2] = {5, 6};
    TwBuf borrowed(foreign, 2, 2, false);
    TwContigBuf copied;
    copied.adoptFrom(borrowed);
    EXPECT_NE(copied.data(), foreign);
    EXPECT_EQ(bytesOf(copied), (Bytes{5, 6}));
}

TEST(TwContigBuf, AppendFromReadsExactlyFromACursor) {
    TwBufChain chain(true, 3);
    TwBufCursor w(chain), r(chain);
    w.write("abcdefg", 7);
    TwContigBuf b;
    b.appendFrom(r, 5);
    EXPECT_EQ(bytesOf(b), (Bytes{'a', 'b', 'c', 'd', 'e'}));
    EXPECT_THROW(b.appendFrom(r, 5), TwIoException);
    EXPECT_EQ(b.length(), 5u);
}

}  // namespace
