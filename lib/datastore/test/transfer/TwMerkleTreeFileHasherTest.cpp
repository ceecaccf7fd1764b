// The Merkle-tree hasher against an independent computation (python3's hashlib over the same
// files), read sizes that cut leaves anywhere, failing strategies and failing reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "FileTestSupport.h"
#include "TwException.h"
#include "TwFileHash.h"
#include "TwMerkleTreeFileHasher.h"
#include "TwStorage.h"

namespace {

std::string hex(const uint8_t* data, size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The root computed by python3 from the tree's definition: SHA-1 leaves of 1024 bytes, pairs
// combined level by level, an odd last node carried up unchanged.
std::string referenceRoot(const std::string& path) {
    const std::string script =
        "import hashlib,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "n=[hashlib.sha1(d[i:i+1024]).digest() for i in range(0,len(d),1024)] or [hashlib.sha1(b'').digest()]\n"
        "while len(n)>1:\n"
        "  n=[hashlib.sha1(n[i]+n[i+1]).digest() if i+1<len(n) else n[i] for i in range(0,len(n),2)]\n"
        "print(n[0].hex())\n";
    ScratchDir dir;
    dir.write("merkle.py", script);
    const std::string command = "python3 " + dir.native("merkle.py") + " " + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::string();
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string out = read ? line : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

std::string hashOf(const std::string& path) {
    TwStorageTxn txn(u"file://" + fromUtf8(path), false, 0, -1);
    TwMerkleTreeFileHasher hasher(new TwMerkleTreeSHA1HashStrategy);
    std::unique_ptr<TwMerkleTreeFileHash> hash = hasher.hashFile(txn);
    EXPECT_EQ(hash->getLength(), 20u);
    EXPECT_EQ(hash->algorithmName(), u"merkle_tree");
    return hex(hash->getData(), hash->getLength());
}

TEST(TwMerkleTreeFileHasher, RootsEqualTheIndependentComputation) {
    ScratchDir dir;
    // From kParallelHashMinimum the subtrees are hashed on the pool: whole blocks only, and a
    // partial last block.
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 2048, 3072, 5120, 1000000, 64u << 20, (8u << 20) + 1537};
    for (size_t size : sizes) {
        const std::string name = "f" + std::to_string(size);
        dir.write(name, randomBytes(size, static_cast<unsigned>(size)));
        const std::string expected = referenceRoot(dir.native(name));
        ASSERT_EQ(expected.size(), 40u) << "python3 reference for " << size;
        EXPECT_EQ(hashOf(dir.native(name)), expected) << size << " bytes";
    }
    // The documented shapes: the empty input and a single leaf are plain SHA-1s.
    EXPECT_EQ(hashOf(dir.native("f0")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(TwMerkleTreeFileHasher, LeavesFollowFileOffsetsWhateverTheReads) {
    ScratchDir dir;
    // One size with a partial last leaf, one of whole leaves only, which must gain no empty leaf.
    for (size_t size : {size_t(5 * 1024 + 300), size_t(4 * 1024)}) {
        const std::string bytes = randomBytes(size, 7);
        dir.write("f", bytes);
        const std::string expected = referenceRoot(dir.native("f"));
        for (size_t step : {bytes.size(), size_t(1000), size_t(1)}) {
            TwMerkleTreeFileHasher hasher(new TwMerkleTreeSHA1HashStrategy);
            for (size_t at = 0; at < bytes.size(); at += step)
                hasher.update(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min(step, bytes.size() - at));
            TwHashBuffer root = hasher.finalize();
            EXPECT_EQ(hex(root.data(), root.length()), expected) << size << " bytes in steps of " << step;
        }
    }
}

// Counts the calls and fails the one asked for.
class FailingStrategy : public TwMerkleTreeHashStrategy {
public:
    explicit FailingStrategy(int failAt) : m_failAt(failAt) {}
    TwHashBuffer combine(const uint8_t* l, uint32_t ll, const uint8_t* r, uint32_t rl) override {
        step();
        return m_sha.combine(l, ll, r, rl);
    }
    TwHashBuffer hashLeaf(const uint8_t* d, uint32_t n) override {
        step();
        return m_sha.hashLeaf(d, n);
    }

private:
    void step() {
        if (++m_calls == m_failAt)
            throw TwHashException("Error computing SHA-1 hash.");
    }
    int m_failAt;
    int m_calls = 0;
    TwMerkleTreeSHA1HashStrategy m_sha;
};

TEST(TwMerkleTreeFileHasher, FailuresGiveNoRecord) {
    ScratchDir dir;
    dir.write("f", randomBytes(10 * 1024 + 5, 3));
    for (int failAt : {1, 2, 5, 20}) {
        TwStorageTxn txn(u"file://" + dir.tw("f"), false, 0, -1);
        TwMerkleTreeFileHasher hasher(new FailingStrategy(failAt));
        try {
            hasher.hashFile(txn);
            ADD_FAILURE() << "no exception at step " << failAt;
        } catch (const TwHashException& e) {
            EXPECT_STREQ(e.what(), "Error computing SHA-1 hash.");
        }
    }
    // A folder opens but cannot be read: the read error raises, with and without the handle's
    // no-exception flag, and no prefix of the data passes for its hash.
    for (bool quiet : {true, false}) {
        TwStorageTxn txn(u"file://" + dir.tw(""), quiet, 0, -1);
        TwMerkleTreeFileHasher hasher(new TwMerkleTreeSHA1HashStrategy);
        try {
            hasher.hashFile(txn);
            ADD_FAILURE() << "no exception, quiet " << quiet;
        } catch (const TwStorageException& e) {
            EXPECT_EQ(e.getStatus(), 2);
            EXPECT_EQ(e.getMessage(), u"Read error file://" + dir.tw(""));
        }
    }
}

}  // namespace
