#pragma once
// The record of an upload given up because the version's stored data stayed missing: which
// version of which file group, and where its data was to be found.
//
// Fields after the base fields, in exchange order, each synced: "group_dsid" (dsid),
// "group_key" (text), "storage_key" (text).
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwString.h"

class TwInvalidUploadRecord : public TwDatastoreObject {
public:
    TwInvalidUploadRecord();
    TwInvalidUploadRecord(const TwDsId& groupDsId, const TwString& groupKey, const TwString& storageKey);
    ~TwInvalidUploadRecord() override;

    void exchange(TwRecordExchange& ex) override;

    const TwDsId& getGroupDsId() const { return m_groupDsId; }
    const TwString& getGroupKey() const { return m_groupKey; }
    const TwString& getStorageKey() const { return m_storageKey; }

private:
    TwDsId m_groupDsId;
    TwString m_groupKey;
    TwString m_storageKey;
};
