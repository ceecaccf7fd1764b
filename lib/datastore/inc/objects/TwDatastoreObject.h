#pragma once
// The base of every stored datastore record type.
//
// A datastore object has an id path, a display name, change ids, a deleted flag, access and
// sync flags and its memberships in other objects' ref vectors. It exchanges these base fields
// with a record before a subclass exchanges its own, and it keeps the record it was loaded from
// as its backing record and saves back into that record, so fields that this build does not
// know (written by another program version) survive a load, change and save.
//
// Stored base fields in exchange order (flags are the field flags written):
//     "p"    TwDsId        required          128   the object's id
//     "dn"   text          required          128   display name
//     "ch"   int64         required          128   change id of the last change
//     "d"    bool          required          128   deleted (a tombstone)
//     "vm"   memberships   empty             128   map key -> TwRefVectorMembership
//     "rsch" int64         0                 1     upload-save counter
//     "clch" int64         0                 5     client change id of the last local change
//     "tc"   int64         0                 1     time of the last local save (s since 1970)
//     "f"    uint32        15                128   access and sync flags
//     "cr"   uint32        0xFFFFFFFF        128   creator's user id (-1: not set)
//     "ca"   text          empty             128   agent that created the object
//     "fs"   bool          false             1     in sync: no local change waits for upload
//     "sp"   uint32        2000              128   pass of a bucket's initial download
//     "df"   uint32        0                 128   deletion flags
// A field with a default loads as the default when it is missing or of another type, and is
// created on saving only when the value differs from the default.
//
// The static "...Of" accessors read and write the same fields on raw records for code that
// does not build objects.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>

#include "TwDsId.h"
#include "TwMembershipIterator.h"
#include "TwObject.h"
#include "TwRecord.h"
#include "TwRefVectorMembership.h"
#include "TwString.h"

class TwLogCategory;
class TwRefVectorHost;

class TwDatastoreObject : public TwObject {
public:
    // Memberships by map key (TwRefVectorMembership::getMapKey), ordered by UTF-16 code unit.
    using Memberships = TwMembershipMap;

    // Values of "f".
    enum : uint32_t { DEFAULT_FLAGS = 15, LOCAL_OBJECT_FLAGS = 12, READ_ONLY_FLAGS = 6 };
    enum : uint32_t { NO_USER = 0xFFFFFFFFu, DEFAULT_SYNC_PASS = 2000 };

    TwDatastoreObject();
    ~TwDatastoreObject() override;
    TwDatastoreObject(const TwDatastoreObject&) = delete;
    TwDatastoreObject& operator=(const TwDatastoreObject&) = delete;

    // Takes the record as the backing record (freeing the previous one unless it is the same)
    // and loads the object from it. A load that throws leaves the record adopted. A null record
    // frees the previous one and leaves the fields as they are.
    void adoptRecord(std::unique_ptr<TwRecord> record) override;
    // The base fields; subclasses call this first, then exchange their own.
    void exchange(TwRecordExchange& ex) override;

    // The backing record, still owned by the object; refresh saves the object into it first
    // (creating it when there is none). Null without refresh when there is no backing record.
    TwRecord* getRecord(bool refresh);
    // Saves the object into its backing record, created empty when there is none. Fields the
    // object's classes do not exchange are left as they are.
    void refreshRecord();
    // As getRecord, then the object forgets the record: the caller owns it.
    std::unique_ptr<TwRecord> takeRecord(bool refresh);
    // A new object of the backing record's type that has adopted a copy of the refreshed
    // backing record; null when that type does not give a datastore object.
    std::unique_ptr<TwDatastoreObject> clone();

    // An object of the record's type that has adopted a copy of the record; null for a null
    // record and for a type that does not give a datastore object. A failed load throws.
    static std::unique_ptr<TwDatastoreObject> createFromRecord(const TwRecord* record);
    // createFromRecord; the passed record is freed in every case.
    static std::unique_ptr<TwDatastoreObject> createFromOwnedRecord(std::unique_ptr<TwRecord> record);

    const TwDsId& getPath() const { return m_path; }
    void setPath(const TwDsId& path) { m_path = path; }
    // The display name "dn" (not TwObject's unstored object name).
    const TwString& getName() const { return m_displayName; }
    // A null text gives the empty name.
    void setName(const char16_t* name) { m_displayName = name ? TwString(name) : TwString(); }
    void setName(const TwString& name) { m_displayName = name; }
    int64_t getChid() const { return m_chid; }
    int64_t getClch() const { return m_clch; }
    int64_t getRsch() const { return m_rsch; }
    int64_t getTc() const { return m_tc; }
    void setTc(int64_t tc) { m_tc = tc; }
    uint32_t getCr() const { return m_cr; }
    void setCr(uint32_t cr) { m_cr = cr; }
    const TwString& getCa() const { return m_ca; }
    uint32_t getDf() const { return m_df; }
    bool isDeleted() const { return m_deleted; }
    bool getFs() const { return m_fs; }
    uint32_t getFlags() const { return m_flags; }
    void setFlags(uint32_t flags) { m_flags = flags; }
    // Read and write allowed, never synced between volumes.
    void setLocalObjectFlags() { m_flags = LOCAL_OBJECT_FLAGS; }
    // Reads allowed, writes refused; downloaded, never uploaded.
    void setReadOnlyFlags() { m_flags = READ_ONLY_FLAGS; }
    uint32_t getSp() const { return m_sp; }
    void setSp(uint32_t sp) { m_sp = sp; }
    Memberships& getMemberships() { return m_memberships; }
    const Memberships& getMemberships() const { return m_memberships; }
    // The result set that delivered the object, as far as the object's ref vectors use it
    // (TwResultSet implements TwRefVectorHost); not owned.
    TwRefVectorHost* getResultSet() const { return m_resultSet; }
    void setResultSet(TwRefVectorHost* resultSet) { m_resultSet = resultSet; }
    // The bucket of the path; -1 for an empty path or one that does not parse as a dsid.
    int32_t getBucketId() const;

    // Adds or updates the membership under its key (owner path, vector name, single entry):
    // sets owner, name, rank, removed and single entry, and zeroes the removal and addition
    // stamps; "orphan" of an existing entry stays. Returns 0.
    int addMembership(const TwDsId& vp, const TwString& vn, int32_t rank, bool singleEntry, bool removed);
    // Marks removed every membership whose owner path is vp (any owner for an empty vp) and
    // whose vector name is vn (any name for an empty vn). See removeMembershipsIn.
    void removeMemberships(const TwDsId& vp, const TwString& vn);
    // The rule of removeMemberships on a map: each match gets "rm" true, "rmch" 0 and "orphan"
    // false; a single-entry match stays under its vector name and a copy of it that is not
    // single-entry is stored under the owner-qualified key (replacing an entry there), so the
    // removal from that owner stays recorded when the vector name is reused.
    static void removeMembershipsIn(Memberships& memberships, const TwDsId& vp, const TwString& vn);

    // An iterator over the object's own memberships; the object must outlive it.
    TwDsoMembershipIterator getMembershipIterator(const TwMembershipFilter& filter);
    // An iterator over the memberships of the record's "vm".
    static TwDsoMembershipIterator membershipIteratorOf(const TwRecord& record, const TwMembershipFilter& filter);
    // The first membership in key order with this owner and vector name (each matching any
    // value when empty), skipping removed ones unless includeRemoved; null when none.
    TwRefVectorMembership* findMembership(const TwDsId& vp, const TwString& vn, bool includeRemoved);
    // A live membership with this owner and vector name exists.
    bool isMember(const TwDsId& vp, const TwString& vn);

    // Typed lookup of a field: on success sets *found true; otherwise returns a cleared value
    // and sets *found false, or without a found flag throws TwRecordException
    // "field lookup failed: <name>". Instances: TwDsId, TwString, int64_t, bool, TwRecord
    // (others through TwDatastoreObject_t.h).
    template <class T>
    static T getField(const TwRecord& record, const char* name, bool* found = nullptr);
    // Stores the wide text (null: empty) as UTF-8 text in the named field of the record, creating
    // the field in its sorted place when missing, with the flags.
    static void setField(TwRecord& record, const char* name, const char16_t* value, uint8_t flags);

    // Raw-record accessors. Readers of required fields throw as getField without a found flag;
    // readers with a default set *found true in every case.
    static TwDsId pathOf(const TwRecord& record, bool* found = nullptr);
    static void setPathOf(TwRecord& record, const TwDsId& path);
    static TwString nameOf(const TwRecord& record, bool* found = nullptr);
    static int64_t chidOf(const TwRecord& record, bool* found = nullptr);
    static void setChidOf(TwRecord& record, int64_t chid);
    static bool isDeletedOf(const TwRecord& record, bool* found = nullptr);
    static void setDeletedOf(TwRecord& record, bool deleted);
    // Reads "vm": 0 read, 1 not a sub-record, 2 missing; the map is cleared unless 0. Null
    // items are skipped; an item that does not read as a membership is logged and skipped.
    static uint8_t membershipsOf(const TwRecord& record, Memberships& out);
    // Writes "vm": nothing while it is missing and the map is empty; otherwise each entry is
    // saved into the item of its key (added when missing) and membership items whose key is
    // gone become null. Items that do not read as memberships are left as they are.
    static void setMembershipsOf(TwRecord& record, const Memberships& memberships);
    static int64_t rschOf(const TwRecord& record, bool* found = nullptr);
    static void setRschOf(TwRecord& record, int64_t rsch);
    static int64_t clchOf(const TwRecord& record, bool* found = nullptr);
    static void setClchOf(TwRecord& record, int64_t clch);
    static void setTcOf(TwRecord& record, int64_t tc);
    static uint32_t flagsOf(const TwRecord& record, bool* found = nullptr);
    static void setFlagsOf(TwRecord& record, uint32_t flags);
    static uint32_t crOf(const TwRecord& record, bool* found = nullptr);
    static void setCrOf(TwRecord& record, uint32_t cr);
    static TwString caOf(const TwRecord& record, bool* found = nullptr);
    static void setCaOf(TwRecord& record, const TwString& ca);
    static bool fsOf(const TwRecord& record, bool* found = nullptr);
    static void setFsOf(TwRecord& record, bool fs);
    static uint32_t spOf(const TwRecord& record, bool* found = nullptr);
    static uint32_t dfOf(const TwRecord& record, bool* found = nullptr);
    static void setDfOf(TwRecord& record, uint32_t df);
    // "f" is 12.
    static bool isLocalObjectRecord(const TwRecord& record);
    // Inserts the membership under its key when the record's "vm" has no entry there and
    // writes "vm" back; true when it inserted. A "vm" that does not read is left as it is
    // (false), so that its memberships are not overwritten.
    static bool addMembershipTo(TwRecord& record, const TwRefVectorMembership& membership);
    // removeMemberships on the record's "vm", written back; a "vm" that does not read is left
    // as it is.
    static void removeMembershipsOf(TwRecord& record, const TwDsId& vp, const TwString& vn);

    // The log category of the datastore object family.
    static TwLogCategory* logCategory();

private:
    TwDsId m_path;
    TwString m_displayName;
    int64_t m_chid = 0;
    bool m_deleted = false;
    Memberships m_memberships;
    int64_t m_rsch = 0;
    int64_t m_clch = 0;
    int64_t m_tc = 0;
    uint32_t m_flags = DEFAULT_FLAGS;
    uint32_t m_cr = NO_USER;
    TwString m_ca;
    bool m_fs = false;
    uint32_t m_sp = DEFAULT_SYNC_PASS;
    uint32_t m_df = 0;

    std::unique_ptr<TwRecord> m_record;
    TwRefVectorHost* m_resultSet = nullptr;
};

// Writes "null" for a null pointer, else the object's refreshed backing record in its text
// form.
std::ostream& writeDatastoreObject(std::ostream& os, TwDatastoreObject* object);
