#pragma once
// Shared pieces of the upload queue's tests: scratch files behind "file://" keys, the queue's
// own SHA-1 Merkle root computed independently (1024-byte leaves), recording listeners and
// hashers the test controls.
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "FileTestSupport.h"
#include "TwTestSupport.h"
#include "TwFileGroup.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFileTransferEvents.h"
#include "TwFileUploadQueue.h"
#include "TwLocalStorage.h"
#include "TwMerkleTreeFileHasher.h"
#include "TwPlatformEvent.h"
#include "TwStorage.h"
#include "TwUploadListener.h"

namespace uqtest {

using Digest = std::array<uint8_t, 20>;

inline Digest sha1(const std::string& bytes) {
    Digest d;
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

// The root over leaves [first, first + count): the left part is the largest power of two
// below count.
inline Digest merkleOf(const std::vector<Digest>& leaves, size_t first, size_t count) {
    if (count == 1) return leaves[first];
    size_t left = 1;
    while (left * 2 < count) left *= 2;
    const Digest l = merkleOf(leaves, first, left);
    const Digest r = merkleOf(leaves, first + left, count - left);
    return sha1(std::string(l.begin(), l.end()) + std::string(r.begin(), r.end()));
}

inline Digest merkleRoot(const std::string& bytes) {
    std::vector<Digest> leaves;
    for (size_t at = 0; at < bytes.size(); at += 1024) leaves.push_back(sha1(bytes.substr(at, 1024)));
    if (leaves.empty()) leaves.push_back(sha1(""));
    return merkleOf(leaves, 0, leaves.size());
}

inline Digest digestOf(const TwFileHash& hash) {
    Digest d{};
    if (hash.getLength() == 20) std::copy(hash.getData(), hash.getData() + 20, d.begin());
    return d;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A queue hashing with the SHA-1 Merkle-tree hasher whose sync manager counts as configured;
// its session uses the volume when one is given.
inline std::unique_ptr<TwFileUploadQueue> makeQueue(TwVolume* volume = nullptr) {
    auto queue = std::make_unique<TwFileUploadQueue>(volume);
    queue->setHasherFactory([] { return makeSHA1MerkleTreeFileHasher(); });
    queue->setConfigurationCheck([] { return true; });
    return queue;
}

// What getNextFileReadyToUpload hands out.
struct NextUpload {
    bool found = false;
    TwPath path;
    std::unique_ptr<TwMerkleTreeFileHash> hash;
    std::unique_ptr<TwFileInfo> info;
};
inline NextUpload takeNext(TwFileUploadQueue& queue, const std::set<TwPath>& skip = {}) {
    NextUpload n;
    n.found = queue.getNextFileReadyToUpload(n.path, n.hash, n.info, skip);
    return n;
}

// Every "file_upload_status" event, copied.
class EventRecorder : public TwPlatformEventListener {
public:
    EventRecorder() { TwPlatformEventManager::instance().addListener(this); }
    ~EventRecorder() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent* event, int32_t) override {
        auto status = dynamic_cast<const TwFileTransferStatusEvent*>(event);
        if (!status) return;
        std::lock_guard<std::mutex> g(lock);
        events.push_back(*status);
    }
    std::vector<TwFileTransferStatusEvent> take() {
        std::lock_guard<std::mutex> g(lock);
        auto out = std::move(events);
        events.clear();
        return out;
    }

private:
    std::mutex lock;
    std::vector<TwFileTransferStatusEvent> events;
};

// The sync manager's side: records each request, owning the groups it is handed.
class RecordingUploadListener : public TwUploadListener {
public:
    void requestUpload(TwFileGroup* group, uint32_t priority) override {
        std::lock_guard<std::mutex> g(lock);
        groups.emplace_back(group);
        priorities.push_back(priority);
    }
    void signalContinueUpload() override { continues.fetch_add(1); }
    void cancelFileToUpload(const TwDsId& dsid, const TwString& key) override {
        std::lock_guard<std::mutex> g(lock);
        cancels.push_back(TwPath(dsid.getText() + u"/" + key));
    }

    std::mutex lock;
    std::vector<std::unique_ptr<TwFileGroup>> groups;
    std::vector<uint32_t> priorities;
    std::vector<TwPath> cancels;
    std::atomic<int> continues{0};
};

// The real SHA-1 hasher with a hook that runs once the file was read and before the hash is
// returned: a test changes the file there, as if it had been written during the read.
class HookedHasher : public TwFileHasher {
public:
    explicit HookedHasher(std::function<void()> afterRead) : m_afterRead(std::move(afterRead)) {}
    std::unique_ptr<TwMerkleTreeFileHash> hashFile(TwStorageTxn& source) override {
        auto hash = makeSHA1MerkleTreeFileHasher()->hashFile(source);
        if (m_afterRead) m_afterRead();
        return hash;
    }

private:
    std::function<void()> m_afterRead;
};

// A gate that hash calls pass only once it is opened.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> g(m_lock);
        m_open = true;
        m_cv.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> g(m_lock);
        ++m_waiting;
        m_cv.notify_all();
        m_cv.wait(g, [&] { return m_open; });
    }
    void waitForWaiter() {
        std::unique_lock<std::mutex> g(m_lock);
        m_cv.wait(g, [&] { return m_waiting > 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open = false;
    int m_waiting = 0;
};

}  // namespace uqtest
