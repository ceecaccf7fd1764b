#pragma once
// Hands out the (volume id, counter value) pairs that name new file versions: the file group
// writes them as the version key "!" + volume id + "_" + counter. The values come from the
// volume's file-version counter ("file_version_ctr" under the root bucket's working dsid);
// to save a counter round trip per file the manager takes a range of values at once and serves
// the following keys from memory. Values of a range left unused when the process ends are
// skipped for good; keys stay unique because the counter only grows.
//
// Configuration, a child of the root (optional):
//     <file_key_manager prealloc_amnt="10"/>
// prealloc_amnt is required when the element is there and must be at least 1 (a smaller amount
// would hand out one value twice).
//
// One recursive lock makes the calls one at a time, the blocking counter increment included; the
// session cache has a lock of its own, taken only inside the manager lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "TwConfigListener.h"

class TwDatastoreSession;
class TwDsId;
class TwVolumeManager;

class TwFileKeyManager : public TwConfigListener {
public:
    enum : int32_t { DEFAULT_PREALLOC_AMOUNT = 10 };

    // The process's manager over the process's volume manager, registered as
    // "TwFileKeyManager"; created on first use (creation is serialised) and never destroyed.
    static TwFileKeyManager& instance();

    // A manager over the given volume manager (tests build their own, unregistered).
    explicit TwFileKeyManager(TwVolumeManager& volumeManager, bool registerListener = false);
    ~TwFileKeyManager() override;
    TwFileKeyManager(const TwFileKeyManager&) = delete;
    TwFileKeyManager& operator=(const TwFileKeyManager&) = delete;

    // Reads file_key_manager when present: a missing prealloc_amnt, or one below 1, throws
    // TwConfigElementException and leaves the amount as it was.
    void configure(TwConfigElement* root) override;

    // The next pair for a new version of the file at dsid: true when one was produced. Both
    // outputs are 0 first; false for an empty dsid, a volume that is not mounted or a failed
    // counter increment (volumeId then already holds the volume's id; the range stays as it
    // was, so the next call asks the counter again).
    bool generateKeyArgs(const TwDsId& dsid, int32_t& volumeId, uint64_t& counter);

    int32_t getPreallocAmount();

private:
    struct Range {
        uint64_t next = 0;
        uint64_t last = 0;
    };

    // The session bound to the volume, opened as a super-user on first use and kept.
    TwDatastoreSession& getSession(int32_t volumeId);

    TwVolumeManager& m_volumeManager;
    std::mutex m_sessionLock;
    std::unordered_map<int32_t, std::unique_ptr<TwDatastoreSession>> m_sessions;
    std::map<int32_t, Range> m_ranges;
    int32_t m_preallocAmount = DEFAULT_PREALLOC_AMOUNT;
    std::recursive_mutex m_lock;
};
