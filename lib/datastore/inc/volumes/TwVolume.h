#pragma once
// The volume interface that sessions forward to: a store of datastore records, local (over a
// record database) or remote (over relay channels), as far as sessions use it so far.
//
// Blocking forms return a datastore status: 0 success, 1 not found or nothing done, 2 access
// denied, 3 a temporary system error. Any operation may raise a TwException.
#include <cstdint>

class TwAuthToken;
class TwQuery;
class TwRecord;

class TwVolume {
public:
    virtual ~TwVolume();
    // The base only marks the volume closed.
    virtual void close();
    // True for a local volume, false for a remote one.
    virtual bool isLocal() = 0;
    virtual bool isPersistent() = 0;
    // 0 when no id is assigned.
    virtual uint64_t getVolumeId() = 0;
    // Saves the record as the token's holder; the volume may stamp fields of the record.
    virtual int saveRecord(const TwAuthToken& token, TwRecord& record, uint32_t flags) = 0;

    // Queries, as the token's holder. An execution delivers the matching records through the
    // query's notifications and ends with its updates-complete (or error) notification; an
    // opened query first delivers its current results and then the later changes until
    // closeQuery; stopQuery ends an asynchronous execution. The result count goes to count.
    virtual int openQuery(const TwAuthToken& token, TwQuery& query) = 0;
    virtual int closeQuery(const TwAuthToken& token, TwQuery& query) = 0;
    virtual int stopQuery(const TwAuthToken& token, TwQuery& query) = 0;
    virtual int executeQuery(const TwAuthToken& token, TwQuery& query) = 0;
    virtual int executeQueryAsync(const TwAuthToken& token, TwQuery& query) = 0;
    virtual int getQueryResultCount(const TwAuthToken& token, TwQuery& query, int64_t& count) = 0;

    bool isOpen() const { return m_bOpen; }
    void setAssignNewUsers(bool assign) { m_bAssignNewUsers = assign; }
    bool getAssignNewUsers() const { return m_bAssignNewUsers; }

protected:
    bool m_bOpen = false;
    bool m_bAssignNewUsers = false;
};
