#pragma once
// What the local volume's saves need of the file groups, which stand above it: the file
// groups install their implementation once at start-up. Without one, file group records are
// saved like any other record.
#include "TwString.h"

class TwRecord;

class TwFileGroupSaveSupport {
public:
    virtual ~TwFileGroupSaveSupport();
    // The key of the current version of a file group saved for the first time, worked out from
    // its versions; false when it has none.
    virtual bool lastKeyOfNewGroup(const TwRecord& group, TwString& key) = 0;

    // Not owned; the object lives as long as the process.
    static void install(TwFileGroupSaveSupport* support);
    static TwFileGroupSaveSupport* installed();
};
