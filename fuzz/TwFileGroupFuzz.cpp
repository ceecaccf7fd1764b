#include "TwFileGroupFuzz.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "TwBuf.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFuzzCheck.h"
#include "TwPruneCheckBase.h"
#include "TwPruneHistory.h"
#include "TwRecord.h"

namespace {

// Releases every other version it is asked about.
class AlternatingCheck : public TwPruneCheck {
public:
    bool shouldPrune(const TwRecord&, const TwString&) override { return (m_calls++ % 2) == 0; }

private:
    int m_calls = 0;
};

// The versions' names, taken before anything edits the map.
std::vector<TwString> versionKeys(const TwRecord& group) {
    std::vector<TwString> keys;
    TwRecord map(TwRecord::noStorage);
    if (group.get("global_map", map) != 0)
        return keys;
    for (TwRecordFieldIterator it = map.begin(); it.hasMore() && keys.size() < 200; ++it)
        keys.push_back(fromUtf8(it.current().name()));
    return keys;
}

void resolve(const TwRecord& previous, const TwRecord& group) {
    TwRecord merged(group);
    TwRecord branch;
    TwString branchKey;
    try {
        if (TwFileGroup::resolveConflicts(previous, merged, branch, branchKey))
            FUZZ_CHECK(!branchKey.empty());
        else
            FUZZ_CHECK(branchKey.empty());
    } catch (const TwException&) {
        // Heads that cannot be joined, or a record the record layer refuses.
    }
}

}  // namespace

int twFuzzFileGroup(const uint8_t* data, size_t size) {
    TwBufChain chain(false, 16);
    TwBufCursor writer(chain);
    TwBufCursor reader(chain);
    writer.write(data, size);
    TwRecord input(TwRecord::noStorage);
    try {
        input.readObject(reader);
    } catch (const TwException&) {
        return 0;
    }
    TwRecord group(input);
    try {
        if (!group.findField("global_map").isValid()) {
            group = TwRecord();
            group.set("global_map", input, TwRecordField::KEEP_FLAGS);
            group.set("last_key", TwString(u"!7_12"), TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED);
        }
        TwFileGroup::getHeadKeys(group);
        resolve(TwRecord(), group);
        resolve(group, group);

        TwRecord incoming(group);
        TwRecord prunedMap;
        prunedMap.set("7", int64_t(11), TwRecordField::KEEP_FLAGS);
        TwFileGroup::filterPrunedVersions(incoming, TwRecord(), prunedMap);
        TwFileGroup::filterPrunedVersions(incoming, group, prunedMap);

        TwRecord globals(TwRecord::noStorage);
        if (group.get("global_map", globals) == 0) {
            TwRecord map(globals);
            for (const TwString& key : versionKeys(group)) {
                try {
                    TwVersionSuccessorMap successors(map, TwFileGroup::lastKeyOf(group, nullptr));
                    TwFileGroup::exciseVersion(map, key, successors);
                } catch (const TwRecordException&) {
                    // A cycle of predecessors.
                }
            }
        }

        TwRecord local(group);
        local.set("pruned_versions", prunedMap, TwRecordField::KEEP_FLAGS);
        TwFileGroup::localizeObsoleteVersions(local);
        TwFileGroup::markAllNotExemptFromPruning(local);
        for (const TwString& key : versionKeys(local))
            TwFileGroup::temporarilyExemptFileFromPruning(local, key);

        AlternatingCheck check;
        TwRecord pruned;
        TwRecord target(group);
        try {
            TwFileGroup::pruneObsoleteVersions(target, check, nullptr, nullptr, false, pruned, true);
        } catch (const TwRecordException&) {
        }
    } catch (const TwException&) {
        // Fields of unexpected types that the record layer refuses to read or write.
    }
    return 0;
}
