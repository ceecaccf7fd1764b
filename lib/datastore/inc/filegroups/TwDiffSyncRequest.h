#pragma once
// A differential upload of a changed file, kept as a file group in the signed-in user's bucket
// and moved through its states by the service and the client. Its versions are keyed by role:
// "signature" (the service's signature of its copy of the target) and "delta" (the client's
// rsync delta against it), both in the global map.
//
// Stored fields after the file group's:
//     "state"              uint32   required  see State (flag 128)
//     "have_local_target"  bool     false     the target's data is on this client (flag 1)
//     "target"             dsid     required  the target file group (flag 128)
//     "target_key"         text     required  the target version's storage key (flag 128)
// A stored request without a required field does not load (TwRecordException).
#include <cstdint>

#include "TwDsId.h"
#include "TwFileGroup.h"
#include "TwString.h"

class TwDiffSyncRequest : public TwFileGroup {
public:
    enum State : uint32_t {
        UNINITIALIZED = 0,
        SIGNATURE_PENDING = 1,
        DELTA_PENDING = 2,
        PATCH_PENDING = 3,
        COMPLETED = 4,
        FAILED = 5,
    };

    // Uninitialized, no target.
    TwDiffSyncRequest();
    // Signature pending for the target's version.
    TwDiffSyncRequest(const TwDsId& target, const TwString& targetKey);
    ~TwDiffSyncRequest() override;

    void exchange(TwRecordExchange& ex) override;

    uint32_t getState() const { return m_state; }
    // Stores the value as it is: no check, no save, no notification.
    void setState(uint32_t state) { m_state = state; }
    bool getHaveLocalTarget() const { return m_haveLocalTarget; }
    void setHaveLocalTarget(bool have) { m_haveLocalTarget = have; }
    const TwDsId& getTarget() const { return m_target; }
    const TwString& getTargetKey() const { return m_targetKey; }

    // The "signature" version, or null.
    TwFileInfo* getSignatureInfo();
    // The "delta" version, or null.
    TwFileInfo* getDeltaInfo();
    // Links the stored file at the location as the version of the slot ("application" /
    // "octet-stream", the given storage class) in the global map, or else the local map. False,
    // with "error linking to new file at <location>" logged and the group unchanged, when the
    // file cannot be linked or the slot holds a version already.
    bool addVersionFromFile(const TwString& location, const TwString& storageClass, const TwString& slot, bool global);
    // The file as the global "delta" (class "basic-file") with the highest upload priority.
    bool addDelta(const TwString& location);

private:
    uint32_t m_state = UNINITIALIZED;
    bool m_haveLocalTarget = false;
    TwDsId m_target;
    TwString m_targetKey;
};
