#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "TwBuf.h"
#include "TwException.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes drain(TwBufChain& chain) {
    TwBufCursor reader(chain);
    Bytes out(static_cast<size_t>(reader.remaining()));
    reader.readExact(out.data(), out.size());
    return out;
}

template <class F>
Bytes written(F f, uint32_t chunkSize = 64) {
    TwBufChain chain(true, chunkSize);
    {
        TwBufCursor writer(chain);
        f(writer);
    }
    return drain(chain);
}

TwString ioError(std::function<void()> f) {
    try {
        f();
    } catch (const TwIoException& e) {
        return e.getMessage();
    }
    return u"(no exception)";
}

TEST(TwBufCodec, CompactIntegerBoundaries) {
    const struct {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {252, {0xFC}},
        {253, {0xFF, 0x00, 0xFD}},
        {65535, {0xFF, 0xFF, 0xFF}},
        {65536, {0xFE, 0x00, 0x01, 0x00, 0x00}},
        {4294967295u, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
        {4294967296ull, {0xFD, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        Bytes b = written([&](TwBufCursor& w) { w.writeCompact(c.value); });
        EXPECT_EQ(b, c.bytes) << c.value;
        EXPECT_EQ(compactSize(c.value), c.bytes.size());
        TwBufChunk* chunk = new TwBufChunk(b.data(), b.size(), b.size(), false);
        TwBufChain chain(true, 16);
        chain.append(chunk);
        TwBufCursor r(chain);
        EXPECT_EQ(r.readCompact(), c.value);
    }
    // A longer form than needed is accepted.
    Bytes longForm = {0xFF, 0x00, 0x05};
    TwBufChain chain(true, 16);
    chain.append(new TwBufChunk(longForm.data(), 3, 3, false));
    TwBufCursor r(chain);
    EXPECT_EQ(r.readCompact(), 5u);
}

TEST(TwBufCodec, FixedWidthIntegersAreBigEndianAcrossChunks) {
    // Chunks of 3 bytes force every value across a border.
    Bytes b = written(
        [](TwBufCursor& w) {
            w.writeU16(0x0102);
            w.writeU32(0x03040506);
            w.writeU64(0x0708090A0B0C0D0Eull);
            w.writeI32(-2);
        },
        3);
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF, 0xFF, 0xFF, 0xFE}));
    TwBufChain chain(true, 3);
    TwBufCursor w(chain), r(chain);
    w.write(b.data(), b.size());
    EXPECT_EQ(r.remaining(), b.size());
    EXPECT_EQ(r.readU16(), 0x0102);
    EXPECT_EQ(r.readU32(), 0x03040506u);
    EXPECT_EQ(r.readU64(), 0x0708090A0B0C0D0Eull);
    EXPECT_EQ(r.readI32(), -2);
}

TEST(TwBufCodec, StringsAreUnitByUnitUtf8WithCompactLength) {
    const struct {
        TwString text;
        Bytes bytes;
    } cases[] = {
        {u"", {0x00}},
        {u"\u00e9", {0x02, 0xC3, 0xA9}},
        {u"\u20ac", {0x03, 0xE2, 0x82, 0xAC}},
        {u"\U0001F600", {0x06, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
    };
    for (const auto& c : cases) {
        Bytes b = written([&](TwBufCursor& w) { w.writeString(c.text); }, 4);
        EXPECT_EQ(b, c.bytes);
        EXPECT_EQ(stringSize(c.text), c.bytes.size());
        TwBufChain chain(true, 4);
        TwBufCursor w(chain), r(chain);
        w.write(b.data(), b.size());
        TwString back = u"junk";
        r.readString(back);
        EXPECT_EQ(back, c.text);
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(TwBufCodec, ReadStringDecodesOutsideTextSafely) {
    const struct {
        Bytes bytes;
        TwString text;
    } cases[] = {
        // A four-byte sequence becomes a surrogate pair, not the low 16 bits of the code point.
        {{0x04, 0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},
        // The byte count ends inside a sequence: both bytes consumed, one replacement unit.
        {{0x02, 0xE2, 0x82}, u"\uFFFD"},
        // Overlong and stray continuation bytes.
        {{0x04, 0xC0, 0x80, 0x80, 0x41}, u"\uFFFD\uFFFDA"},
    };
    for (const auto& c : cases) {
        TwBufChain chain(true, 2);
        TwBufCursor w(chain), r(chain);
        w.write(c.bytes.data(), c.bytes.size());
        w.writeU8(0x7A);
        TwString out;
        r.readString(out);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(r.readU8(), 0x7A) << "bytes of the string consumed exactly";
    }
}

TEST(TwBufCodec, HostileStringLengthFailsWithoutReserving) {
    Bytes b = {0xFD, 0x10, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
    TwBufChain chain(true, 64);
    TwBufCursor w(chain), r(chain);
    w.write(b.data(), b.size());
    TwString out;
    EXPECT_EQ(ioError([&] { r.readString(out); }), u"Incomplete Read");
}

TEST(TwBufCodec, ShortReadsAndPositioning) {
    TwBufChain chain(true, 4);
    TwBufCursor w(chain), r(chain);
    w.writeU8(9);
    EXPECT_EQ(ioError([&] { r.readU16(); }), u"Incomplete Read");
    EXPECT_EQ(r.position(), 1u) << "the byte that was there is consumed";

    w.write("abcdefghij", 10);
    r.seek(0);
    EXPECT_EQ(r.readU8(), 9);
    r.seek(5);
    EXPECT_EQ(r.readU8(), 'e');
    EXPECT_EQ(ioError([&] { r.skip(100); }), u"End of data reached");
    EXPECT_EQ(r.position(), 11u);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(TwBufCodec, StreamBufferFreesReadChunksAndCannotRewind) {
    TwBufChain chain(false, 4);
    TwBufCursor w(chain), r(chain);
    w.write("0123456789", 10);
    char out[6];
    r.readExact(out, 6);
    // The first chunk was read and left by both cursors: it is gone.
    ASSERT_NE(chain.head(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(chain.head()->buf.data()), 4), "4567");
    EXPECT_EQ(chain.totalLength(), 6u);
    EXPECT_EQ(ioError([&] { r.seek(2); }), u"Buffer not seekable");
    EXPECT_EQ(r.position(), 6u);
    // A forward seek works and the reader continues as the writer appends.
    r.seek(10);
    EXPECT_EQ(r.remaining(), 0u);
    w.write("xy", 2);
    EXPECT_EQ(r.readU8(), 'x');
    EXPECT_EQ(r.readU8(), 'y');
}

// remaining() and totalLength() take constant time: the chain keeps where each chunk starts.
// They follow every change: writes at the end, a borrowed chunk appended, a rewound writer that
// grows a chunk in the middle, chunks freed behind a stream reader, chunks moved, a clear.
TEST(TwBufCodec, RemainingAndTotalLengthFollowEveryChange) {
    TwBufChain chain(true, 4);
    TwBufCursor w(chain), r(chain);
    const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    w.write(ten.data(), ten.size());
    EXPECT_EQ(chain.totalLength(), 10u);
    EXPECT_EQ(r.remaining(), 10u);
    uint8_t three[3];
    r.readExact(three, 3);
    EXPECT_EQ(r.remaining(), 7u);
    Bytes five = {10, 11, 12, 13, 14};
    chain.append(new TwBufChunk(five.data(), five.size(), five.size(), false));
    EXPECT_EQ(chain.totalLength(), 15u);
    EXPECT_EQ(r.remaining(), 12u);
    r.skip(12);
    EXPECT_EQ(r.remaining(), 0u);

    // A chunk with room left in the middle grows under a writer sent back to it.
    TwBufChain middle(true, 8);
    middle.append(new TwBufChunk(new uint8_t[8]{1, 2}, 8, 2, true));
    Bytes tail = {7, 8, 9};
    middle.append(new TwBufChunk(tail.data(), tail.size(), tail.size(), false));
    TwBufCursor reader(middle);
    EXPECT_EQ(reader.remaining(), 5u);
    {
        TwBufCursor writer(middle);
        const Bytes six = {1, 2, 3, 4, 5, 6};
        writer.write(six.data(), six.size());
    }
    EXPECT_EQ(middle.totalLength(), 9u);
    EXPECT_EQ(reader.remaining(), 9u);
    reader.skip(6);
    EXPECT_EQ(reader.remaining(), 3u);
    EXPECT_EQ(reader.readU8(), 7u);
    EXPECT_EQ(reader.remaining(), 2u);

    // A stream buffer frees the chunks its reader has left.
    TwBufChain stream(false, 16);
    TwBufCursor sw(stream), sr(stream);
    const Bytes hundred(100, 0x5A);
    sw.write(hundred.data(), hundred.size());
    sr.skip(40);
    EXPECT_EQ(sr.remaining(), 60u);
    EXPECT_EQ(stream.totalLength(), 68u);  // the chunk the reader stands on stays
    sw.write(hundred.data(), 4);
    EXPECT_EQ(sr.remaining(), 64u);

    // Moved chunks count in their new chain; a cleared chain starts again at zero.
    TwBufChain target(true, 4);
    {
        TwBufCursor tw(target);
        tw.write(five.data(), 5);
    }
    chain.moveChunksTo(target);
    EXPECT_EQ(chain.totalLength(), 0u);
    EXPECT_EQ(target.totalLength(), 20u);
    TwBufCursor tr(target);
    EXPECT_EQ(tr.remaining(), 20u);
    tr.skip(6);
    EXPECT_EQ(tr.remaining(), 14u);
    target.clear();
    EXPECT_EQ(target.totalLength(), 0u);
    EXPECT_EQ(tr.remaining(), 0u);
    {
        TwBufCursor again(target);
        again.write(ten.data(), 3);
    }
    EXPECT_EQ(tr.remaining(), 3u);
}

TEST(TwBufCodec, PeekAndCopyAcrossChains) {
    TwBufChain a(true, 3), b(true, 5);
    TwBufCursor wa(a), ra(a), wb(b);
    wa.write("hello world", 11);
    char peeked[8] = {};
    EXPECT_EQ(ra.peek(peeked, 5), 0u) << "a cursor on no chunk peeks nothing";
    ra.readU8();
    EXPECT_EQ(ra.peek(peeked, 7), 7u);
    EXPECT_EQ(std::string(peeked, 7), "ello wo");
    EXPECT_EQ(ra.position(), 1u);
    EXPECT_EQ(ra.copyTo(wb, 100), 10u);
    Bytes got = drain(b);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ello world");
    EXPECT_EQ(ioError([&] { ra.copyExact(wb, 1); }), u"Incomplete Read");
}

TEST(TwBufCodec, FlattenCopiesOnlyWhenDataSpansChunks) {
    TwBufChain empty(true, 8);
    TwBuf& e = empty.flatten();
    EXPECT_EQ(e.length(), 0u);
    EXPECT_NE(empty.head(), nullptr);

    TwBufChain single(true, 16);
    TwBufCursor ws(single);
    ws.write("abc", 3);
    uint8_t* before = single.head()->buf.data();
    EXPECT_EQ(single.flatten().data(), before);
    EXPECT_EQ(ws.position(), 3u) << "no copy, no reset";

    TwBufChain multi(true, 4);
    TwBufCursor wm(multi);
    wm.write("0123456789", 10);
    TwBuf& flat = multi.flatten();
    EXPECT_EQ(flat.length(), 10u);
    EXPECT_EQ(flat.capacity(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(flat.data()), 10), "0123456789");
    EXPECT_EQ(multi.head()->next, nullptr);
    EXPECT_EQ(wm.position(), 0u) << "cursors are reset after a copying flatten";
}

TEST(TwBufCodec, CursorOutlivingItsChainIsDetached) {
    auto* chain = new TwBufChain(true, 8);
    TwBufCursor w(*chain);
    w.write("abc", 3);
    delete chain;
    EXPECT_EQ(w.chain(), nullptr);
    w.write("def", 3);  // writes nothing, does not crash
    EXPECT_EQ(w.position(), 0u);
}

TEST(TwBufCodec, TwBufAssignReusesOwnedAreaAndNeverWritesBorrowed) {
    uint8_t foreign[4] = {1, 2, 3, 4};
    TwBuf borrowed(foreign, 4, 4, false);
    borrowed.assign("xy", 2);
    EXPECT_EQ(foreign[0], 1) << "a borrowed area is never written into";
    EXPECT_TRUE(borrowed.ownsData());
    EXPECT_EQ(borrowed.capacity(), 2u);
    uint8_t* area = borrowed.data();
    borrowed.assign("z", 1);
    EXPECT_EQ(borrowed.data(), area) << "an owned area large enough is reused";
    EXPECT_EQ(borrowed.capacity(), 2u);
    TwBuf copy(borrowed);
    EXPECT_TRUE(copy == borrowed);
    TwBuf longer;
    longer.assign("zz", 2);
    EXPECT_TRUE(borrowed < longer);
    uint8_t* released = copy.release();
    EXPECT_NE(released, nullptr);
    delete[] released;
    EXPECT_EQ(copy.length(), 0u);
}

TEST(TwBufCodec, SocketAndFileDevicesMoveOneSpanAtATime) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TwBufChain out(false, 4), in(false, 64);
    TwBufCursor wo(out), ro(out), wi(in), ri(in);
    wo.write("abcdef", 6);
    EXPECT_EQ(ro.sendToSocket(fds[0], 100), 4) << "one chunk's span";
    EXPECT_EQ(ro.sendToSocket(fds[0], 100), 2);
    EXPECT_EQ(wi.recvFromSocket(fds[1], 100), 6);
    char got[6];
    ri.readExact(got, 6);
    EXPECT_EQ(std::string(got, 6), "abcdef");
    ::close(fds[0]);
    EXPECT_EQ(wi.recvFromSocket(fds[1], 100), 0) << "end of stream";
    ::close(fds[1]);

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    TwBufChain f(true, 16);
    TwBufCursor wf(f), rf(f);
    wf.write("xyz", 3);
    EXPECT_EQ(rf.writeToFile(pipefd[1], 100), 3);
    TwBufChain g(true, 16);
    TwBufCursor wg(g);
    EXPECT_EQ(wg.readFromFile(pipefd[0], 2), 2);
    EXPECT_EQ(wg.readFromFile(-1, 2), -1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

struct FakeUrlHandle {
    uint64_t asked = 0;
    uint64_t read(TwBufCursor& cursor, uint64_t n) {
        asked = n;
        cursor.write("data", 4);
        return 4;
    }
};

TEST(TwBufCodec, ReadFromUrlOffersTheFreeSpan) {
    TwBufChain chain(true, 10);
    TwBufCursor w(chain);
    w.write("123456", 6);
    FakeUrlHandle h;
    EXPECT_EQ(w.readFromUrl(h, 100), 4u);
    EXPECT_EQ(h.asked, 4u) << "min(n, free span of the chunk)";
}

}  // namespace
