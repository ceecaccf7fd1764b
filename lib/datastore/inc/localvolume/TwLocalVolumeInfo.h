#pragma once
// The volume info record of a local volume, at the well-known dsid "volinfo": the volume's id,
// the end of its reserved change-id window and the schema of the volume's records. The current
// change id lives beside it in memory only. Lives only in the volume that holds it ("f" 12).
//
// Stored fields after the base fields, all required:
//     "vid"         uint64   the volume id (0: none)
//     "chid_saved"  int64    the end of the change-id window stored on disk
//     "schema"      int32    the schema version of the volume's records
#include <cstdint>

#include "TwDatastoreObject.h"

class TwLocalVolumeInfo : public TwDatastoreObject {
public:
    TwLocalVolumeInfo();
    ~TwLocalVolumeInfo() override;

    uint64_t getVolumeId() const { return m_volumeId; }
    void setVolumeId(uint64_t id) { m_volumeId = id; }
    int64_t getSavedChid() const { return m_savedChid; }
    void setSavedChid(int64_t chid) { m_savedChid = chid; }
    int32_t getSchema() const { return m_schema; }
    void setSchema(int32_t schema) { m_schema = schema; }
    // Not stored.
    int64_t getCurrentChid() const { return m_currentChid; }
    void setCurrentChid(int64_t chid) { m_currentChid = chid; }
    // The current change id becomes the saved one.
    void syncCurrentChid() { m_currentChid = m_savedChid; }

    void exchange(TwRecordExchange& ex) override;

private:
    uint64_t m_volumeId = 0;
    int64_t m_savedChid = 0;
    int32_t m_schema = 0;
    int64_t m_currentChid = 0;
};
