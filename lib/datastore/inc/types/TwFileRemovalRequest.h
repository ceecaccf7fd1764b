#pragma once
// A request to delete the stored data of a pruned file version: the hand-off from a server
// volume's pruning to whatever removes stored files. A client-local object ("f" 12) saved as a
// new object in the file group's bucket.
//
// Fields after the base fields, in exchange order, each client-local (flag 1) and optional:
// "frr_storage_key" (text), "frr_dsid" (the file group), "frr_file_info_key" (the version's
// file key).
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwString.h"

class TwFileRemovalRequest : public TwDatastoreObject {
public:
    TwFileRemovalRequest();
    TwFileRemovalRequest(const TwString& storageKey, const TwDsId& group, const TwString& fileKey);
    ~TwFileRemovalRequest() override;

    void exchange(TwRecordExchange& ex) override;

    const TwString& getStorageKey() const { return m_storageKey; }
    const TwDsId& getGroup() const { return m_group; }
    const TwString& getFileKey() const { return m_fileKey; }

private:
    TwString m_storageKey;
    TwDsId m_group;
    TwString m_fileKey;
};
