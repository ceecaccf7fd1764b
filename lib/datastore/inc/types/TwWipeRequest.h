#pragma once
// Requests of the service to one of the account's computers.
//
// A wipe request asks a device to remove the account's local data and collects its report. It
// names its device by a single-entry membership in the device's vector "data_wipe" and lies in
// the device's bucket. Status: 0 new, 1 received, 2 completed. Stored fields after the base
// fields, flag 128: "requester_id" uint32 req, "status" uint32 req, "num_files_removed" uint32
// req, "num_failures" uint32 req, "time_completed" int64 0, "authentication_key" text "" (a
// secret that goes with the device's reports; record dumps do not show it).
//
// A log request asks a computer to upload its logs: "workspaceId" text req, "pending" false,
// "auditToo" false.
#include <cstdint>

#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwString.h"

class TwWipeRequest : public TwDatastoreObject {
public:
    enum : uint32_t { STATUS_NEW = 0, STATUS_RECEIVED = 1, STATUS_COMPLETED = 2 };
    enum : uint32_t { WIPE_SYNC_PASS = 5000, KEY_DIGITS = 20 };

    TwWipeRequest() = default;
    // A request for the device: its membership, a dsid in the device's bucket
    // ("data_wipe_<bucket>_<device's unique part>"), a fresh key of 20 random digits, "sp" 5000.
    TwWipeRequest(uint32_t requesterId, const TwDsId& device);
    ~TwWipeRequest() override;

    // The owner of the first "data_wipe" membership; the empty path (logged) without one.
    TwDsId getDeviceDsId();
    // Leaves every "data_wipe" vector and joins the new device's.
    void setDevice(const TwDsId& device);

    uint32_t getRequesterId() const { return m_requesterId; }
    void setRequesterId(uint32_t id) { m_requesterId = id; }
    uint32_t getStatus() const { return m_status; }
    void setStatus(uint32_t status) { m_status = status; }
    uint32_t getNumFilesRemoved() const { return m_numFilesRemoved; }
    void setNumFilesRemoved(uint32_t n) { m_numFilesRemoved = n; }
    uint32_t getNumFailures() const { return m_numFailures; }
    void setNumFailures(uint32_t n) { m_numFailures = n; }
    int64_t getTimeCompleted() const { return m_timeCompleted; }
    void setTimeCompleted(int64_t t) { m_timeCompleted = t; }
    const TwString& getAuthenticationKey() const { return m_authenticationKey; }
    void setAuthenticationKey(const TwString& key) { m_authenticationKey = key; }

    void exchange(TwRecordExchange& ex) override;

private:
    uint32_t m_requesterId = NO_USER;
    uint32_t m_status = STATUS_NEW;
    int64_t m_timeCompleted = 0;
    TwString m_authenticationKey;
    uint32_t m_numFilesRemoved = 0;
    uint32_t m_numFailures = 0;
};

class TwLogRequest : public TwDatastoreObject {
public:
    TwLogRequest() = default;
    ~TwLogRequest() override;

    bool isPending() const { return m_pending; }
    void setPending(bool pending) { m_pending = pending; }
    bool isAuditToo() const { return m_auditToo; }
    void setAuditToo(bool audit) { m_auditToo = audit; }
    const TwString& getWorkspaceId() const { return m_workspaceId; }
    void setWorkspaceId(const TwString& id) { m_workspaceId = id; }

    void exchange(TwRecordExchange& ex) override;

private:
    bool m_pending = false;
    bool m_auditToo = false;
    TwString m_workspaceId;
};
