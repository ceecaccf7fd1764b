#pragma once
// The SHA-1 Merkle-tree hash of a byte stream, computed on the workers of the process's file
// hash pool while the feeder goes on with its own work (receiving and storing the bytes).
//
// The feeder fills blocks of up to kBlockSize (256 KiB) bytes taken from the hasher and hands each one
// over in stream order. A full block that starts on a multiple of kBlockSize in the stream is a
// whole subtree of the tree: the pool's workers hash such blocks side by side, and their roots
// enter the tree in stream order. A shorter block, and every block after it, is hashed in order
// as its bytes come. At most kMaxQueued blocks wait: a feeder faster than the hash then waits
// for a block to finish, so that a hasher never holds more than a few MiB. finish() waits for
// every block and returns the root. The pool "TwFileHashTaskManager" is created on first use
// and lives as long as the process.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "TwMerkleTreeFileHasher.h"

class TwTaskGroup;

// One block of the stream: kBlockSize bytes of room, `used` of them filled. The room starts on a
// page, as the pages of a file do: copies between the two then keep their offsets within a page
// (a copy whose source lies a few bytes past its destination within a page runs markedly slower).
struct TwMerkleHashBlock {
    static constexpr size_t kBlockSize = size_t(1) << 18;
    static constexpr size_t kAlignment = 4096;
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Free> data;
    size_t used = 0;
    size_t room() const { return kBlockSize - used; }
};

class TwBackgroundMerkleHasher {
public:
    using Block = TwMerkleHashBlock;
    static constexpr size_t kBlockSize = Block::kBlockSize;
    static constexpr size_t kMaxQueued = 8;

    TwBackgroundMerkleHasher();
    // Drops the blocks that wait and waits for the one being hashed.
    ~TwBackgroundMerkleHasher();
    TwBackgroundMerkleHasher(const TwBackgroundMerkleHasher&) = delete;
    TwBackgroundMerkleHasher& operator=(const TwBackgroundMerkleHasher&) = delete;

    // An empty block to fill (a recycled one when there is one).
    std::unique_ptr<Block> takeBlock();
    // Queues the filled bytes of the block for hashing after those handed over before; waits
    // while kMaxQueued blocks wait already. An empty block is only recycled.
    void submit(std::unique_ptr<Block> block);
    // Waits until every block has been hashed and returns the root; an empty buffer when a
    // hash failed. Nothing may be submitted afterwards.
    TwHashBuffer finish();

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<TwTaskGroup> m_group;
    // The feeder's count of blocks handed over, and whether every one of them was full.
    uint64_t m_submitted = 0;
    bool m_aligned = true;
};
