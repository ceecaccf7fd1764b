#pragma once
// The bases of the save callbacks a local volume runs for the records of one object type: one
// before a stored record's conflict resolution (the file groups' file filter), one after it
// (their pruning). The volume owns the callbacks registered with it; the file-group callbacks
// themselves live with the prune checks.
class TwPreConflictResolutionCallback {
public:
    virtual ~TwPreConflictResolutionCallback();
};

class TwPostConflictResolutionCallback {
public:
    virtual ~TwPostConflictResolutionCallback();
};
