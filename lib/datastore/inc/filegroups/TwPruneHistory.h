#pragma once
// The records of a file group's last pruned versions, kept in the group's "prune_history"
// sub-record so that they can still be looked at after their data is gone, and the map from a
// version to its successor that the pruning uses to cut a version out of the chain of
// previous keys.
//
// A history is a ring of slots, every field written with flag 128 (synced):
//     "prune_hist_size"  uint32   5 when missing   the number of slots
//     "prune_hist_next"  uint32   0 when missing   the slot the next pruned version goes into
//     "prune_hist_vec"   list of records           one per slot: a version record or empty
// Messages go to "datastore.file.pruning" at error level.
#include <cstdint>
#include <map>
#include <vector>

#include "TwFileInfo.h"
#include "TwRecord.h"
#include "TwString.h"

class TwLogCategory;

class TwPruneHistory {
public:
    static constexpr uint32_t kDefaultSlots = 5;

    // A history of n empty slots, the next slot 0.
    static TwRecord create(uint32_t slots);

    // Stores a copy of the version in the next slot and advances the next slot, wrapping at the
    // size. A vector that does not read is logged and nothing is added; a next slot outside the
    // ring is logged and slot 0 is used. A vector that does not hold exactly the size's number of
    // slots (or a size of 0) is recreated as a new history of that size (5 for a size of 0), the
    // repair logged, and the version goes into its slot 0: a slot is never written outside the
    // vector.
    static void addFileVersion(TwRecord& history, const TwRecord& version);

    // The remembered versions of the group, newest first (the list is emptied first). A group
    // without "prune_history" reads as a new 5-slot history. False, logged, when the vector does
    // not read or its length differs from the size or the size is 0.
    static bool getPruneHistory(std::vector<TwFileInfo>& out, const TwRecord& group);

    static TwLogCategory* logCategory();
};

// The successor of each version in the unbroken chain behind a group's last key: the key of
// the newer version whose "local_previous_key" names it. The chain ends at a key that is not in
// the map of versions, or at a previous key that is empty, does not begin with "!" or is
// "!branch".
class TwVersionSuccessorMap {
public:
    TwVersionSuccessorMap(const TwRecord& globalMap, const TwString& lastKey);

    // True, with the successor, when the key is in the map.
    bool getSuccessor(const TwString& key, TwString& successor) const;
    // Replaces the successor of a key that is in the map; other keys are left out.
    void setSuccessor(const TwString& key, const TwString& successor);
    size_t size() const { return m_successors.size(); }

private:
    std::map<TwString, TwString> m_successors;
};
