// The file groups' part of the local volume's saves, installed when the library loads.
#include <set>

#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileGroupSaveSupport.h"
#include "TwFileVersion.h"
#include "TwRecord.h"

namespace {

class TwFileGroupVolumeSupport : public TwFileGroupSaveSupport {
public:
    TwFileGroupVolumeSupport() { install(this); }

    // A new group has no earlier last key: of its head versions the one with the highest
    // counter is current (the rule of a conflict resolution without a previous record).
    bool lastKeyOfNewGroup(const TwRecord& group, TwString& key) override {
        const std::set<TwString> heads = TwFileGroup::getHeadKeys(group);
        bool found = false;
        uint64_t best = 0;
        for (const TwString& head : heads) {
            uint64_t counter = 0;
            try {
                counter = TwFileVersion(head).getCounter();
            } catch (const TwException&) {
                continue;
            }
            if (!found || counter > best) {
                best = counter;
                key = head;
                found = true;
            }
        }
        return found;
    }

    bool resolveConflicts(const TwRecord& stored, TwRecord& merged, TwRecord& branch, TwString& branchKey) override {
        return TwFileGroup::resolveConflicts(stored, merged, branch, branchKey);
    }

    void resolveClientConflicts(TwRecord& merged) override { TwFileGroup::resolveClientConflicts(merged); }

    void saveBranch(const TwAuthToken& token, TwLocalVolume& volume, const TwRecord& branch,
                    const TwString& branchKey) override {
        TwFileGroup::scheduleReplicatedGroupSave(token, &volume, branch, branchKey);
    }
};

const TwFileGroupVolumeSupport s_support;

}  // namespace
