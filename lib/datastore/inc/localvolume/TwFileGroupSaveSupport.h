#pragma once
// What the local volume's saves need of the file groups, which stand above it: the file
// groups install their implementation once at start-up. Without one, file group records are
// saved like any other record.
#include "TwString.h"

class TwAuthToken;
class TwLocalVolume;
class TwRecord;

class TwFileGroupSaveSupport {
public:
    virtual ~TwFileGroupSaveSupport();
    // The key of the current version of a file group saved for the first time, worked out from
    // its versions; false when it has none.
    virtual bool lastKeyOfNewGroup(const TwRecord& group, TwString& key) = 0;
    // A file group saved over its stored record on a server volume: settles the merged record's
    // versions in place. True when a diverged version was split off into the branch record
    // (under branchKey), which is then to be saved as a file of its own. Throws when the
    // versions cannot be joined.
    virtual bool resolveConflicts(const TwRecord& stored, TwRecord& merged, TwRecord& branch,
                                  TwString& branchKey) = 0;
    // A file group saved over its stored record on a client volume: settles the merged record's
    // current version and pruning exemptions in place.
    virtual void resolveClientConflicts(TwRecord& merged) = 0;
    // Hands the branch's save to the volume, to run after the caller's write.
    virtual void saveBranch(const TwAuthToken& token, TwLocalVolume& volume, const TwRecord& branch,
                            const TwString& branchKey) = 0;

    // Not owned; the object lives as long as the process.
    static void install(TwFileGroupSaveSupport* support);
    static TwFileGroupSaveSupport* installed();
};
