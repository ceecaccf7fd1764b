#include "TwBackgroundMerkleHasher.h"

#include <algorithm>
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

}  // namespace

struct TwBackgroundMerkleHasher::State {
    std::mutex lock;
    std::condition_variable changed;
    size_t queued = 0;  // handed over, not hashed yet
    bool failed = false;
    std::vector<std::unique_ptr<Block>> spare;
    // Touched only by the group's tasks, one at a time, and by finish() once they are done.
    TwMerkleTreeFileHasher hasher{new TwMerkleTreeSHA1HashStrategy()};

    void hash(Block& block) {
        bool ok = true;
        try {
            hasher.update(block.data.get(), block.used);
        } catch (const TwHashException& e) {
            TW_LOG_ERROR(s_log, "hash of a received block failed: " << e.what());
            ok = false;
        }
        std::lock_guard<std::mutex> g(lock);
        failed = failed || !ok;
        --queued;
        changed.notify_all();
    }

    void recycle(std::unique_ptr<Block> block) {
        block->used = 0;
        std::lock_guard<std::mutex> g(lock);
        if (spare.size() < kMaxQueued)
            spare.push_back(std::move(block));
    }
};

TwBackgroundMerkleHasher::TwBackgroundMerkleHasher()
    : m_state(std::make_shared<State>()), m_group(std::make_unique<TwTaskGroup>(true, true, hashPool())) {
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
        m_state->recycle(std::move(block));
        return;
    }
    {
        std::unique_lock<std::mutex> g(m_state->lock);
        m_state->changed.wait(g, [this] { return m_state->queued < kMaxQueued; });
        ++m_state->queued;
    }
    std::shared_ptr<State> state = m_state;
    std::shared_ptr<Block> held(std::move(block));
    m_group->execute([state, held]() mutable {
        state->hash(*held);
        // The task keeps its callable beyond this call: the block's bytes go back on their own.
        auto back = std::make_unique<Block>();
        back->data = std::move(held->data);
        state->recycle(std::move(back));
    });
}

TwHashBuffer TwBackgroundMerkleHasher::finish() {
    {
        std::unique_lock<std::mutex> g(m_state->lock);
        m_state->changed.wait(g, [this] { return m_state->queued == 0; });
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
