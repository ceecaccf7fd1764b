#pragma once
// The bases of the save callbacks a local volume runs for the records of one object type: one
// before a stored record's conflict resolution (the file groups' file filter), one after it
// (their pruning). The volume owns the callbacks registered with it; the file-group callbacks
// themselves live with the prune checks.
class TwAuthToken;
class TwRecord;
class TwTaskGroup;
class TwVolume;

class TwPreConflictResolutionCallback {
public:
    virtual ~TwPreConflictResolutionCallback();
    // Runs the hook on the record being saved and the stored record it is merged into.
    virtual void run(TwRecord& incoming, const TwRecord& stored);

protected:
    // Does nothing here.
    virtual void hook(TwRecord& incoming, const TwRecord& stored);
};

class TwPostConflictResolutionCallback {
public:
    virtual ~TwPostConflictResolutionCallback();
    // Runs on the merged record about to be stored on the volume; true when it changed the
    // record. The task group (null on a client volume) runs work the callback hands off; isNew
    // tells whether the record is inserted.
    virtual bool run(TwRecord& record, TwVolume* volume, const TwAuthToken& token, TwTaskGroup* taskGroup,
                     bool isNew) = 0;
};
