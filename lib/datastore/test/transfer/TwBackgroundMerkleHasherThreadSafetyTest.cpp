// The background hasher against the plain one: the same root whatever the pieces and blocks, the
// blocks hashed on the pool while the test thread fills the next ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "TwBackgroundMerkleHasher.h"
#include "TwFileChannelTestSupport.h"

namespace {

using filechanneltest::randomBytes;

std::string hex(const TwHashBuffer& root) {
    if (root.length() != 20)
        return "no root";
    const TwMerkleTreeFileHash hash(root.data());
    return filechanneltest::hexOf(&hash);
}

// Feeds the content in pieces of the given size, filling and handing over blocks as a receiver does.
void feed(TwBackgroundMerkleHasher& hasher, const std::string& content, size_t piece, bool lastBlock = true) {
    std::unique_ptr<TwMerkleHashBlock> block;
    for (size_t at = 0; at < content.size();) {
        if (!block)
            block = hasher.takeBlock();
        const size_t n = std::min({piece, block->room(), content.size() - at});
        std::memcpy(block->data.get() + block->used, content.data() + at, n);
        block->used += n;
        at += n;
        if (block->room() == 0)
            hasher.submit(std::move(block));
    }
    if (lastBlock)
        hasher.submit(std::move(block));
}

TEST(BackgroundMerkleHasherThreadSafety, GivesThePlainHashersRoot) {
    const size_t block = TwBackgroundMerkleHasher::kBlockSize;
    struct Case {
        size_t size;
        size_t piece;
    };
    // Empty, one leaf, around a block's end, and more blocks than may wait at once.
    const Case cases[] = {{0, 1},         {1, 1},         {1024, 1000},
                          {block - 1, 16384}, {block, block}, {block + 1, 7000},
                          {(TwBackgroundMerkleHasher::kMaxQueued + 3) * block + 513, 16411}};
    unsigned seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = randomBytes(c.size, ++seed);
        TwMerkleTreeFileHasher plain(new TwMerkleTreeSHA1HashStrategy());
        plain.update(reinterpret_cast<const uint8_t*>(content.data()), content.size());
        const std::string expected = hex(plain.finalize());
        ASSERT_EQ(expected.size(), 40u);
        TwBackgroundMerkleHasher hasher;
        feed(hasher, content, c.piece);
        EXPECT_EQ(hex(hasher.finish()), expected);
    }
}

// Blocks handed over short before the stream's end (the pieces of a feeder that flushes early):
// from the first short one on, no block starts on a subtree's edge, yet the root stays the same.
TEST(BackgroundMerkleHasherThreadSafety, ShortBlocksInsideTheStreamKeepTheRoot) {
    const size_t block = TwBackgroundMerkleHasher::kBlockSize;
    const std::string content = randomBytes(6 * block + 700, 11);
    TwMerkleTreeFileHasher plain(new TwMerkleTreeSHA1HashStrategy());
    plain.update(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    const std::string expected = hex(plain.finalize());
    // Block sizes in stream order: two full, a short one cutting a leaf, full ones, the rest.
    const size_t cuts[] = {block, block, 1500, block, block, block};
    TwBackgroundMerkleHasher hasher;
    size_t at = 0;
    for (size_t n : cuts) {
        std::unique_ptr<TwMerkleHashBlock> b = hasher.takeBlock();
        std::memcpy(b->data.get(), content.data() + at, n);
        b->used = n;
        at += n;
        hasher.submit(std::move(b));
    }
    std::unique_ptr<TwMerkleHashBlock> rest = hasher.takeBlock();
    std::memcpy(rest->data.get(), content.data() + at, content.size() - at);
    rest->used = content.size() - at;
    hasher.submit(std::move(rest));
    EXPECT_EQ(hex(hasher.finish()), expected);
}

// Dropped with blocks still waiting (a push given up), the hasher neither hangs nor leaks.
TEST(BackgroundMerkleHasherThreadSafety, ADroppedHasherLeavesNothingBehind) {
    const std::string content = randomBytes(TwBackgroundMerkleHasher::kMaxQueued * TwBackgroundMerkleHasher::kBlockSize, 3);
    for (int i = 0; i < 3; ++i) {
        TwBackgroundMerkleHasher hasher;
        feed(hasher, content, 65536, false);
    }
}

}  // namespace
