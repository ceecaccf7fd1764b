#include <gtest/gtest.h>

#include <vector>

#include "TwContigBuf.h"
#include "TwException.h"
#include "TwRuntime.h"

// The position-advancing steps over a contiguous buffer.
namespace {

TEST(TwRuntimeSteps, WriteAndReadBigEndianAndAdvance) {
    TwContigBuf buf;
    const std::vector<uint8_t> zeros(12, 0);
    buf.appendBytes(zeros.data(), zeros.size());

    size_t pos = 0;
    writeU8(buf, pos, 0xAB);
    EXPECT_EQ(pos, 1u);
    writeU16(buf, pos, 0x1234);
    EXPECT_EQ(pos, 3u);
    writeU32(buf, pos, 0xDEADBEEF);
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + 7),
              (std::vector<uint8_t>{0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF}));

    pos = 4;
    writeU64(buf, pos, 0x55667788u, 0x11223344u);
    EXPECT_EQ(pos, 12u);
    EXPECT_EQ(buf.data()[4], 0x11);
    EXPECT_EQ(buf.data()[11], 0x88);
    pos = 4;
    EXPECT_EQ(readU64(buf, pos), 0x1122334455667788ull);
    EXPECT_EQ(pos, 12u);
    pos = 1;
    EXPECT_EQ(readU16(buf, pos), 0x1234);
    EXPECT_EQ(pos, 3u);
    pos = 10;
    EXPECT_EQ(readU16(buf, pos), 0x7788);  // the last two bytes
}

TEST(TwRuntimeSteps, PastTheEndThrowAndStay) {
    TwContigBuf buf;
    const std::vector<uint8_t> zeros(12, 0);
    buf.appendBytes(zeros.data(), zeros.size());
    const struct {
        size_t pos;
        void (*step)(TwContigBuf&, size_t&);
    } cases[] = {
        {11, [](TwContigBuf& b, size_t& p) { readU16(b, p); }},
        {5, [](TwContigBuf& b, size_t& p) { readU64(b, p); }},
        {12, [](TwContigBuf& b, size_t& p) { writeU8(b, p, 1); }},
        {11, [](TwContigBuf& b, size_t& p) { writeU16(b, p, 1); }},
        {9, [](TwContigBuf& b, size_t& p) { writeU32(b, p, 1); }},
        {5, [](TwContigBuf& b, size_t& p) { writeU64(b, p, 1, 2); }},
        {static_cast<size_t>(-1), [](TwContigBuf& b, size_t& p) { readU16(b, p); }},
        {(size_t(1) << 32) + 1, [](TwContigBuf& b, size_t& p) { writeU8(b, p, 1); }},
    };
    for (auto& c : cases) {
        size_t pos = c.pos;
        try {
            c.step(buf, pos);
            ADD_FAILURE() << "no throw at " << c.pos;
        } catch (const TwContigBufException& e) {
            EXPECT_EQ(e.getMessage(), u"offset is past the end of buffer");
        }
        EXPECT_EQ(pos, c.pos);
    }
    EXPECT_EQ(buf.data()[11], 0);  // nothing written by the refused writes
}

}  // namespace
