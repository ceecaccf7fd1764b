#pragma once
// What a file group's pruning asks, version by version, whether an old version may go. The
// checks themselves (one for a server's volume, one for a client's) build on this base; a
// check is made for one group and one pruning pass and keeps what it learnt of the group from
// the first record it is given.
#include <cstdint>
#include <map>

#include "TwString.h"

class TwRecord;

class TwPruneCheck {
public:
    virtual ~TwPruneCheck();
    // True when the version of the group under the key may be pruned.
    virtual bool shouldPrune(const TwRecord& group, const TwString& key) = 0;

    const TwString& getNewestServerKey() const { return m_newestServerKey; }
    const std::map<int32_t, uint64_t>& getNewestCounters() const { return m_newestCounters; }

protected:
    // Learns from the group: the newest key on the server (walking back from the last key
    // through "local_previous_key" to the first version "present_on_server"; empty when none or
    // when the last key does not read) and the highest counter of each volume among the
    // "global_map" entries whose names parse as file keys.
    void initialize(const TwRecord& group);

    TwString m_newestServerKey;
    std::map<int32_t, uint64_t> m_newestCounters;
};
