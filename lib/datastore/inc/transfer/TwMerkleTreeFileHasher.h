#pragma once
// The content hash of a file version: the 20-byte root of a SHA-1 Merkle tree over the file's
// bytes cut into 1024-byte leaves at file offsets that are multiples of 1024, whatever the sizes
// of the reads. An inner node is the SHA-1 of its left child's hash followed by its right child's;
// an unpaired node is promoted unchanged until it meets the node beneath it:
//     0 bytes          SHA-1 of the empty input
//     1 to 1024 bytes  SHA-1 of the content
//     3 leaves         H(H(L1 | L2) | L3)
//     5 leaves         H(H(H(L1 | L2) | H(L3 | L4)) | L5)
// The hasher reads its source once, in 1 MiB reads, and holds one 20-byte node per tree level.
// A hasher hashes one file; each caller builds its own (with its own strategy) on its own task.
// A fresh SHA-1 hasher reads a large source (from kParallelHashMinimum bytes) in the background
// hasher's blocks instead and hands them to the file hash pool's workers, which hash them side
// by side while the caller reads on: the same root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include "TwFileHasher.h"

class TwMerkleTreeFileHash;
class TwStorageTxn;

// The failures of a hash strategy: a standard runtime error, not a TwException.
class TwHashException : public std::runtime_error {
public:
    explicit TwHashException(const std::string& message) : std::runtime_error(message) {}
};

// An owned byte buffer taken from malloc and released with free.
class TwHashBuffer {
public:
    TwHashBuffer() = default;
    TwHashBuffer(uint8_t* data, uint32_t length) : m_data(data), m_length(length) {}
    TwHashBuffer(TwHashBuffer&& other) noexcept : m_data(other.m_data), m_length(other.m_length) {
        other.m_data = nullptr;
        other.m_length = 0;
    }
    TwHashBuffer& operator=(TwHashBuffer&& other) noexcept {
        if (this != &other) {
            std::free(m_data);
            m_data = other.m_data;
            m_length = other.m_length;
            other.m_data = nullptr;
            other.m_length = 0;
        }
        return *this;
    }
    TwHashBuffer(const TwHashBuffer&) = delete;
    TwHashBuffer& operator=(const TwHashBuffer&) = delete;
    ~TwHashBuffer() { std::free(m_data); }

    const uint8_t* data() const { return m_data; }
    uint32_t length() const { return m_length; }

private:
    uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
};

// The two hash operations of the tree. Both return a new buffer that the caller owns.
class TwMerkleTreeHashStrategy {
public:
    virtual ~TwMerkleTreeHashStrategy();
    // The hash of the left child's bytes followed by the right child's.
    virtual TwHashBuffer combine(const uint8_t* left, uint32_t leftLength, const uint8_t* right,
                                 uint32_t rightLength) = 0;
    // The hash of one leaf (length 0 allowed).
    virtual TwHashBuffer hashLeaf(const uint8_t* data, uint32_t length) = 0;
};

// SHA-1 over one digest context that every hash reuses. Failures throw TwHashException:
// "Unable to create OpenSSL context", "Unable to initialize OpenSSL context for SHA-1 hash",
// "Error computing SHA-1 hash.", "Error allocating buffer for hash data." and "Unable to finalize
// hash computation.".
class TwMerkleTreeSHA1HashStrategy : public TwMerkleTreeHashStrategy {
public:
    TwMerkleTreeSHA1HashStrategy();
    ~TwMerkleTreeSHA1HashStrategy() override;
    TwMerkleTreeSHA1HashStrategy(const TwMerkleTreeSHA1HashStrategy&) = delete;
    TwMerkleTreeSHA1HashStrategy& operator=(const TwMerkleTreeSHA1HashStrategy&) = delete;

    TwHashBuffer combine(const uint8_t* left, uint32_t leftLength, const uint8_t* right,
                         uint32_t rightLength) override;
    TwHashBuffer hashLeaf(const uint8_t* data, uint32_t length) override;

private:
    TwHashBuffer digest(const uint8_t* first, uint32_t firstLength, const uint8_t* second, uint32_t secondLength);

    struct Context;
    Context* m_context;
};

// The pending nodes, at most one per level, levels falling from bottom to top.
class TwMerkleNodeStack {
public:
    explicit TwMerkleNodeStack(TwMerkleTreeHashStrategy& strategy) : m_strategy(strategy) {}
    TwMerkleNodeStack(const TwMerkleNodeStack&) = delete;
    TwMerkleNodeStack& operator=(const TwMerkleNodeStack&) = delete;

    // Combines with the top node while it stands at the same level, then pushes.
    void push(TwHashBuffer hash, int32_t level);
    // Promotes and combines down to one node and returns its hash (empty for an empty stack).
    TwHashBuffer collapse();
    size_t size() const { return m_nodes.size(); }

private:
    struct Node {
        int32_t level;
        TwHashBuffer hash;
    };
    TwMerkleTreeHashStrategy& m_strategy;
    std::deque<Node> m_nodes;
};


class TwMerkleTreeFileHasher : public TwFileHasher {
public:
    // Takes the strategy over (deleted even when the construction fails).
    explicit TwMerkleTreeFileHasher(TwMerkleTreeHashStrategy* strategy);
    ~TwMerkleTreeFileHasher() override;
    TwMerkleTreeFileHasher(const TwMerkleTreeFileHasher&) = delete;
    TwMerkleTreeFileHasher& operator=(const TwMerkleTreeFileHasher&) = delete;

    // Reads the source to its end and returns the root as a new hash record. A read error (an
    // exception of the handle, or a negative count: TwStorageException status 2 "Read error
    // <url>") and a strategy failure pass out; no record is made then.
    std::unique_ptr<TwMerkleTreeFileHash> hashFile(TwStorageTxn& source) override;

    // The steps of hashFile: feed bytes; finish the tree and return the root's hash.
    void update(const uint8_t* data, size_t length);
    TwHashBuffer finalize();
    // Enters the root of a complete subtree of 2^level leaves, hashed elsewhere, as if its bytes
    // had been fed: only where the bytes fed so far end on a multiple of 2^level leaves.
    void pushSubtree(TwHashBuffer root, int32_t level);

private:
    std::unique_ptr<TwMerkleTreeHashStrategy> m_strategy;
    TwMerkleNodeStack m_stack;
    bool m_bEmpty = true;
    uint8_t m_leaf[1024];
    uint32_t m_pending = 0;
};

// The source size from which hashFile of the SHA-1 hasher spreads the work over the file hash pool.
constexpr int64_t kParallelHashMinimum = int64_t(8) << 20;

// A SHA-1 Merkle-tree hasher: the upload queue's hasher factory.
std::unique_ptr<TwFileHasher> makeSHA1MerkleTreeFileHasher();
