#pragma once
// Changes made to stored items and the bounded history of them that folders and file groups
// keep under "c_h".
//
// TwChange fields, in exchange order:
//     "c_tc"        int64   required  128  time of the change, seconds since 1970
//     "c_u"         int32   required  128  user who made it
//     "c_pr"        bool    false     1    client-local processed flag
//     "c_local_pt"  int64   0         1    client-local time
//     "c_t"         text    written only   the registered type name of the change's class
// Kinds: TwAddChange, TwEditChange, TwDeleteChange; TwMoveChange adds "change_old_parent" and
// "change_new_parent" (dsids, default empty); TwRenameChange adds "rename_old" and "rename_new"
// (text, required).
//
// TwChangeHistory is a ring of at most "h_sz" changes (uint32, default 5), "h_n" (uint32,
// default 0) the slot the next change takes, "h_v" the list of change records (ten-digit index
// fields ended by a null field). A size of 0 counts as the default 5.
//
// TwLocalChangeInfo: "lstate_parent" (dsid, default empty, flag 1); TwFileLocalChangeInfo adds
// "lstate_last_version" (text, default empty, flag 1).
#include <cstdint>
#include <memory>
#include <vector>

#include "TwDsId.h"
#include "TwObject.h"
#include "TwRecord.h"
#include "TwString.h"

class TwChange : public TwObject {
public:
    TwChange() = default;
    // Stamped with the current time.
    explicit TwChange(int32_t user);
    ~TwChange() override;

    void exchange(TwRecordExchange& ex) override;

    int64_t getTime() const { return m_time; }
    void setTime(int64_t seconds) { m_time = seconds; }
    int32_t getUser() const { return m_user; }
    bool isProcessed() const { return m_processed; }
    void setProcessed(bool processed) { m_processed = processed; }
    int64_t getLocalTime() const { return m_localTime; }
    void setLocalTime(int64_t time) { m_localTime = time; }

    // The type named by the record's "c_t" (empty when it has none).
    static TwObjectType typeOfRecord(const TwRecord& record);

private:
    int64_t m_time = 0;
    int32_t m_user = 0;
    bool m_processed = false;
    int64_t m_localTime = 0;
};

class TwAddChange : public TwChange {
public:
    TwAddChange() = default;
    explicit TwAddChange(int32_t user) : TwChange(user) {}
};

class TwEditChange : public TwChange {
public:
    TwEditChange() = default;
    explicit TwEditChange(int32_t user) : TwChange(user) {}
};

class TwDeleteChange : public TwChange {
public:
    TwDeleteChange() = default;
    explicit TwDeleteChange(int32_t user) : TwChange(user) {}
};

class TwMoveChange : public TwChange {
public:
    TwMoveChange() = default;
    TwMoveChange(int32_t user, const TwDsId& oldParent, const TwDsId& newParent)
        : TwChange(user), m_oldParent(oldParent), m_newParent(newParent) {}
    void exchange(TwRecordExchange& ex) override;
    const TwDsId& getOldParent() const { return m_oldParent; }
    const TwDsId& getNewParent() const { return m_newParent; }

private:
    TwDsId m_oldParent;
    TwDsId m_newParent;
};

class TwRenameChange : public TwChange {
public:
    TwRenameChange() = default;
    TwRenameChange(int32_t user, const TwString& oldName, const TwString& newName)
        : TwChange(user), m_oldName(oldName), m_newName(newName) {}
    void exchange(TwRecordExchange& ex) override;
    const TwString& getOldName() const { return m_oldName; }
    const TwString& getNewName() const { return m_newName; }

private:
    TwString m_oldName;
    TwString m_newName;
};

class TwChangeHistory : public TwObject {
public:
    enum : uint32_t { DEFAULT_SIZE = 5 };

    TwChangeHistory() = default;
    ~TwChangeHistory() override;

    void exchange(TwRecordExchange& ex) override;

    // The change of entry index, built by the kind named in its "c_t"; null past the end or
    // when the entry does not give a change.
    std::unique_ptr<TwChange> getChange(uint32_t index) const;
    uint32_t getNextIndex() const { return m_next; }
    uint32_t getSize() const { return m_size; }
    size_t getCount() const { return m_entries.size(); }
    void clear();

    // Stores the change in the ring of the history held by the record ("h_n", "h_v", "h_sz").
    static void addChange(TwRecord& record, TwChange& change);
    // "h_n" 0 and every entry of "h_v" (its terminator too) a null record; the keys stay.
    static void resetRecord(TwRecord& record);
    // Saves a new, empty history into the record.
    static void initRecord(TwRecord& record);

private:
    uint32_t m_size = DEFAULT_SIZE;
    uint32_t m_next = 0;
    std::vector<TwRecord> m_entries;
};

class TwLocalChangeInfo : public TwObject {
public:
    TwLocalChangeInfo() = default;
    ~TwLocalChangeInfo() override;
    void exchange(TwRecordExchange& ex) override;
    const TwDsId& getParent() const { return m_parent; }
    void setParent(const TwDsId& parent) { m_parent = parent; }

private:
    TwDsId m_parent;
};

class TwFileLocalChangeInfo : public TwLocalChangeInfo {
public:
    TwFileLocalChangeInfo() = default;
    void exchange(TwRecordExchange& ex) override;
    const TwString& getLastVersion() const { return m_lastVersion; }
    void setLastVersion(const TwString& version) { m_lastVersion = version; }

private:
    TwString m_lastVersion;
};

// The change history of a stored object, under "c_h" (flag 128). After every exchange the
// object holds a history: one that does not read as a change history becomes a new empty one.
class TwChangeTrackableObject {
public:
    TwChangeTrackableObject() = default;
    ~TwChangeTrackableObject();
    TwChangeTrackableObject(const TwChangeTrackableObject&) = delete;
    TwChangeTrackableObject& operator=(const TwChangeTrackableObject&) = delete;

    void exchangeChangeHistory(TwRecordExchange& ex);
    TwChangeHistory* getChangeHistory() const { return m_history.get(); }

    // Reads the sub-record of the source's "c_h" into the destination; false when "c_h" is
    // missing or holds no sub-record (the destination is then untouched).
    static bool changeHistoryOf(const TwRecord& source, TwRecord& destination);

private:
    std::unique_ptr<TwChangeHistory> m_history;
};
