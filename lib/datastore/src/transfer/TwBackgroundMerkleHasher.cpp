#include "TwBackgroundMerkleHasher.h"

#include <algorithm>
#include <map>
#include <new>
#include <thread>
#include <utility>

#include "TwLog.h"
#include "TwTask.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "datastore.file.hasher");

namespace {

// Half the processors: the receiving threads need the other half.
TwThreadTaskManager* hashPool() {
    static TwThreadTaskManager* pool = [] {
        auto* manager = new TwThreadTaskManager(u"TwFileHashTaskManager");
        manager->setNumThreads(static_cast<int32_t>(std::max(2u, std::thread::hardware_concurrency() / 2)));
        manager->start();
        return manager;
    }();
    return pool;
}

constexpr size_t kLeafSize = 1024;
// A full block is the subtree of this many levels above its leaves.
constexpr int32_t kSubtreeLevel = 8;
static_assert(TwMerkleHashBlock::kBlockSize == kLeafSize << kSubtreeLevel, "a block is one whole subtree");

// The root of the subtree over one full block's leaves.
TwHashBuffer subtreeRoot(const uint8_t* data) {
    TwMerkleTreeSHA1HashStrategy sha;
    TwMerkleNodeStack stack(sha);
    for (size_t at = 0; at < TwMerkleHashBlock::kBlockSize; at += kLeafSize)
        stack.push(sha.hashLeaf(data + at, kLeafSize), 0);
    return stack.collapse();
}

}  // namespace

struct TwBackgroundMerkleHasher::State {
    // What one handed-over block gives the tree: the root of its subtree, or its bytes to feed.
    struct Done {
        bool ok = true;
        TwHashBuffer root;
        std::unique_ptr<Block> bytes;
    };

    std::mutex lock;
    std::condition_variable changed;
    size_t queued = 0;  // handed over, not entered into the tree yet
    bool failed = false;
    std::vector<std::unique_ptr<Block>> spare;
    // The blocks done ahead of one before them, by their place in the stream.
    std::map<uint64_t, Done> done;
    uint64_t next = 0;  // the place of the block that enters the tree next
    bool draining = false;
    // Touched only by the one thread that drains, outside the lock, and by finish() once every
    // block is in.
    TwMerkleTreeFileHasher hasher{new TwMerkleTreeSHA1HashStrategy()};

    void recycleLocked(std::unique_ptr<Block> block) {
        block->used = 0;
        if (spare.size() < kMaxQueued)
            spare.push_back(std::move(block));
    }

    // Enters the results that are next in the stream into the tree, in order, one thread at a
    // time; the bytes of a block without a subtree root are hashed here, outside the lock.
    void drain(std::unique_lock<std::mutex>& g) {
        if (draining)
            return;
        draining = true;
        for (auto it = done.find(next); it != done.end(); it = done.find(next)) {
            Done entry = std::move(it->second);
            done.erase(it);
            const bool skip = failed || !entry.ok;
            g.unlock();
            bool ok = entry.ok;
            if (!skip) {
                try {
                    if (entry.bytes)
                        hasher.update(entry.bytes->data.get(), entry.bytes->used);
                    else
                        hasher.pushSubtree(std::move(entry.root), kSubtreeLevel);
                } catch (const TwHashException& e) {
                    TW_LOG_ERROR(s_log, "hash of a received block failed: " << e.what());
                    ok = false;
                }
            }
            g.lock();
            failed = failed || !ok;
            if (entry.bytes)
                recycleLocked(std::move(entry.bytes));
            ++next;
            --queued;
            changed.notify_all();
        }
        draining = false;
        changed.notify_all();
    }
};

TwBackgroundMerkleHasher::TwBackgroundMerkleHasher()
    : m_state(std::make_shared<State>()), m_group(std::make_unique<TwTaskGroup>(true, false, hashPool())) {
    m_group->setName(u"TwBackgroundMerkleHasher");
    m_group->start();
}

TwBackgroundMerkleHasher::~TwBackgroundMerkleHasher() { m_group->stop(); }

std::unique_ptr<TwBackgroundMerkleHasher::Block> TwBackgroundMerkleHasher::takeBlock() {
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        if (!m_state->spare.empty()) {
            std::unique_ptr<Block> block = std::move(m_state->spare.back());
            m_state->spare.pop_back();
            return block;
        }
    }
    auto block = std::make_unique<Block>();
    block->data.reset(static_cast<uint8_t*>(std::aligned_alloc(Block::kAlignment, kBlockSize)));
    if (!block->data)
        throw std::bad_alloc();
    return block;
}

void TwBackgroundMerkleHasher::submit(std::unique_ptr<Block> block) {
    if (!block)
        return;
    if (block->used == 0) {
        std::lock_guard<std::mutex> g(m_state->lock);
        m_state->recycleLocked(std::move(block));
        return;
    }
    {
        std::unique_lock<std::mutex> g(m_state->lock);
        m_state->changed.wait(g, [this] { return m_state->queued < kMaxQueued; });
        ++m_state->queued;
    }
    const uint64_t place = m_submitted++;
    // Only a full block on a block boundary of the stream is a subtree of its own.
    const bool subtree = m_aligned && block->used == kBlockSize;
    m_aligned = subtree;
    std::shared_ptr<State> state = m_state;
    std::shared_ptr<Block> held(std::move(block));
    m_group->execute([state, held, place, subtree]() mutable {
        // The task keeps its callable beyond this call: the block's bytes go on their own.
        auto bytes = std::make_unique<Block>();
        bytes->data = std::move(held->data);
        bytes->used = held->used;
        State::Done entry;
        if (subtree) {
            try {
                entry.root = subtreeRoot(bytes->data.get());
            } catch (const TwHashException& e) {
                TW_LOG_ERROR(s_log, "hash of a received block failed: " << e.what());
                entry.ok = false;
            }
        }
        std::unique_lock<std::mutex> g(state->lock);
        if (subtree)
            state->recycleLocked(std::move(bytes));
        else
            entry.bytes = std::move(bytes);
        state->done.emplace(place, std::move(entry));
        state->drain(g);
    });
}

TwHashBuffer TwBackgroundMerkleHasher::finish() {
    {
        std::unique_lock<std::mutex> g(m_state->lock);
        m_state->changed.wait(g, [this] { return m_state->queued == 0 && !m_state->draining; });
        if (m_state->failed)
            return TwHashBuffer();
    }
    try {
        return m_state->hasher.finalize();
    } catch (const TwHashException& e) {
        TW_LOG_ERROR(s_log, "hash of the received bytes failed: " << e.what());
        return TwHashBuffer();
    }
}
