#include "TwPruneHistory.h"

#include <set>

#include "TwLog.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.file.pruning");

namespace {

const uint8_t kSynced = TwRecordField::KEEP_FLAGS;  // a synced field
const char kSize[] = "prune_hist_size";
const char kNext[] = "prune_hist_next";
const char kVector[] = "prune_hist_vec";

// The slots of the history; false when the vector is missing or not a list of records.
bool readSlots(const TwRecord& history, std::vector<TwRecord>& slots) {
    return history.get(kVector, slots) == 0;
}

bool isEmptyRecord(const TwRecord& record) { return record.fieldCount() == 0; }

}  // namespace

TwLogCategory* TwPruneHistory::logCategory() { return s_log; }

TwRecord TwPruneHistory::create(uint32_t slots) {
    TwRecord history;
    history.set(kSize, slots, kSynced);
    history.set(kNext, 0u, kSynced);
    history.set(kVector, std::vector<TwRecord>(slots), kSynced);
    return history;
}

void TwPruneHistory::addFileVersion(TwRecord& history, const TwRecord& version) {
    std::vector<TwRecord> slots;
    if (!readSlots(history, slots)) {
        TW_LOG_ERROR(s_log, "addFileVersion: bad history vector");
        return;
    }
    uint32_t next = 0;
    uint32_t size = 0;
    history.get(kNext, next, 0u);
    history.get(kSize, size, kDefaultSlots);
    if (size == 0 || slots.size() != size) {
        const uint32_t repaired = size == 0 ? kDefaultSlots : size;
        TW_LOG_ERROR(s_log, "addFileVersion: history vector holds " << slots.size() << " slots for size " << size
                                                                    << "; recreating it with " << repaired << " slots");
        size = repaired;
        slots.assign(size, TwRecord());
        next = 0;
        history.set(kSize, size, kSynced);
    }
    if (next >= size) {
        TW_LOG_ERROR(s_log, "addFileVersion: bad next entry value (" << next << "); resetting");
        next = 0;
    }
    slots[next] = version;
    history.set(kNext, next + 1 == size ? 0u : next + 1, kSynced);
    history.set(kVector, slots, kSynced);
}

bool TwPruneHistory::getPruneHistory(std::vector<TwFileInfo>& out, const TwRecord& group) {
    out.clear();
    TwRecord history(TwRecord::noStorage);
    if (group.get("prune_history", history) != 0)
        history = create(kDefaultSlots);
    std::vector<TwRecord> slots;
    if (!readSlots(history, slots)) {
        TW_LOG_ERROR(s_log, "getPruneHistory: bad history vector");
        return false;
    }
    uint32_t next = 0;
    uint32_t size = 0;
    history.get(kNext, next, 0u);
    history.get(kSize, size, kDefaultSlots);
    if (size == 0 || size != slots.size()) {
        TW_LOG_ERROR(s_log, "getPruneHistory: invalid vector size");
        return false;
    }
    if (isEmptyRecord(slots[0]))
        return true;
    // A next slot outside the ring reads as 0, the slot the next addition would use.
    if (next >= size)
        next = 0;
    uint32_t slot = next == 0 ? size - 1 : next - 1;
    for (uint32_t read = 0; read < size; ++read) {
        const TwRecord& record = slots[slot];
        if (isEmptyRecord(record))
            break;
        TwFileInfo info;
        info.load(record);
        out.push_back(info);
        slot = slot == 0 ? size - 1 : slot - 1;
    }
    return true;
}

TwVersionSuccessorMap::TwVersionSuccessorMap(const TwRecord& globalMap, const TwString& lastKey) {
    TwString current = lastKey;
    // Each key is followed once: a chain that loops back stops where it closes.
    std::set<TwString> seen;
    while (seen.insert(current).second) {
        TwRecord version(TwRecord::noStorage);
        const TwRecordField field = globalMap.findField(toUtf8(current));
        if (!field.isValid() || !field.getRecord(version))
            break;
        TwString previous;
        if (version.get("local_previous_key", previous) != 0 || previous.empty() || previous[0] != u'!' ||
            previous == u"!branch")
            break;
        m_successors[previous] = current;
        current = previous;
    }
}

bool TwVersionSuccessorMap::getSuccessor(const TwString& key, TwString& successor) const {
    const auto it = m_successors.find(key);
    if (it == m_successors.end())
        return false;
    successor = it->second;
    return true;
}

void TwVersionSuccessorMap::setSuccessor(const TwString& key, const TwString& successor) {
    const auto it = m_successors.find(key);
    if (it != m_successors.end())
        it->second = successor;
}
