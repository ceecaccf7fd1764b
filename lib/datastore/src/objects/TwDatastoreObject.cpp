#include "TwDatastoreObject.h"

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TwDatastoreObject_t.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwObjectManager.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.datastore_object");

namespace {

const TwObjectFactoryT<TwDatastoreObject> s_factory(typeid(TwDatastoreObject), u"TwDatastoreObject", u"TwObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const uint8_t kLocal = TwRecordField::LOCAL;
const uint8_t kLocalResolved = TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED;

// A field with a default: missing or of another type reads as the default.
template <class T>
T valueOf(const TwRecord& record, const char* name, const T& defaultValue, bool* found) {
    T value = defaultValue;
    record.get(name, value, defaultValue);
    if (found)
        *found = true;
    return value;
}

}  // namespace

template TwDsId TwDatastoreObject::getField<TwDsId>(const TwRecord&, const char*, bool*);
template TwString TwDatastoreObject::getField<TwString>(const TwRecord&, const char*, bool*);
template int64_t TwDatastoreObject::getField<int64_t>(const TwRecord&, const char*, bool*);
template bool TwDatastoreObject::getField<bool>(const TwRecord&, const char*, bool*);
template TwRecord TwDatastoreObject::getField<TwRecord>(const TwRecord&, const char*, bool*);

TwLogCategory* TwDatastoreObject::logCategory() { return s_log; }

// ---------------------------------------------------------------------------------------------
// Lifecycle and the backing record

TwDatastoreObject::TwDatastoreObject() = default;

TwDatastoreObject::~TwDatastoreObject() = default;

void TwDatastoreObject::adoptRecord(std::unique_ptr<TwRecord> record) {
    if (record.get() == m_record.get()) {
        // Already ours: keep one owner.
        record.release();
    } else {
        m_record = std::move(record);
    }
    if (m_record)
        load(*m_record);
}

TwRecord* TwDatastoreObject::getRecord(bool refresh) {
    if (refresh)
        refreshRecord();
    return m_record.get();
}

void TwDatastoreObject::refreshRecord() {
    if (!m_record)
        m_record = std::make_unique<TwRecord>();
    save(*m_record);
}

std::unique_ptr<TwRecord> TwDatastoreObject::takeRecord(bool refresh) {
    if (refresh)
        refreshRecord();
    return std::move(m_record);
}

std::unique_ptr<TwDatastoreObject> TwDatastoreObject::clone() {
    refreshRecord();
    return createFromRecord(m_record.get());
}

std::unique_ptr<TwDatastoreObject> TwDatastoreObject::createFromRecord(const TwRecord* record) {
    if (!record)
        return nullptr;
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, record->getObjectType(), true);
    auto* typed = dynamic_cast<TwDatastoreObject*>(object.get());
    if (!typed) {
        TW_LOG_DEBUG2(s_log, "createFromRecord: type " << record->getObjectType().getTypePathText()
                                                       << " is not a datastore object");
        return nullptr;
    }
    object.release();
    std::unique_ptr<TwDatastoreObject> result(typed);
    result->adoptRecord(std::make_unique<TwRecord>(*record));
    return result;
}

std::unique_ptr<TwDatastoreObject> TwDatastoreObject::createFromOwnedRecord(std::unique_ptr<TwRecord> record) {
    return createFromRecord(record.get());
}

std::ostream& writeDatastoreObject(std::ostream& os, TwDatastoreObject* object) {
    if (!object)
        return os << "null";
    return os << *object->getRecord(true);
}

// ---------------------------------------------------------------------------------------------
// Exchange

void TwDatastoreObject::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("p", m_path, kKeep);
    ex.exchange("dn", m_displayName, kKeep);
    ex.exchange("ch", m_chid, kKeep);
    ex.exchange("d", m_deleted, kKeep);
    if (ex.isLoading())
        membershipsOf(ex.getRecord(), m_memberships);
    else
        setMembershipsOf(ex.getRecord(), m_memberships);
    ex.exchangeWithDefault("rsch", m_rsch, int64_t(0), kLocal);
    ex.exchangeWithDefault("clch", m_clch, int64_t(0), kLocalResolved);
    ex.exchangeWithDefault("tc", m_tc, int64_t(0), kLocal);
    ex.exchangeWithDefault("f", m_flags, uint32_t(DEFAULT_FLAGS), kKeep);
    ex.exchangeWithDefault("cr", m_cr, uint32_t(NO_USER), kKeep);
    ex.exchangeWithDefault("ca", m_ca, TwString(), kKeep);
    ex.exchangeWithDefault("fs", m_fs, false, kLocal);
    ex.exchangeWithDefault("sp", m_sp, uint32_t(DEFAULT_SYNC_PASS), kKeep);
    ex.exchangeWithDefault("df", m_df, uint32_t(0), kKeep);
}

int32_t TwDatastoreObject::getBucketId() const {
    if (m_path.getText().empty())
        return -1;
    return m_path.getBucketId();
}

// ---------------------------------------------------------------------------------------------
// Memberships

int TwDatastoreObject::addMembership(const TwDsId& vp, const TwString& vn, int32_t rank, bool singleEntry,
                                     bool removed) {
    TwRefVectorMembership keyed(vp, vn, static_cast<uint32_t>(rank));
    keyed.setSingleEntry(singleEntry);
    TwRefVectorMembership& entry = m_memberships[keyed.getMapKey()];
    entry.setVectorPath(vp);
    entry.setVectorName(vn);
    entry.setRank(static_cast<uint32_t>(rank));
    entry.setRemoved(removed);
    entry.setSingleEntry(singleEntry);
    entry.setRemovedChangeId(0);
    entry.setAddedChangeId(0);
    entry.setAddedTime(0);
    return 0;
}

void TwDatastoreObject::removeMemberships(const TwDsId& vp, const TwString& vn) {
    removeMembershipsIn(m_memberships, vp, vn);
}

void TwDatastoreObject::removeMembershipsIn(Memberships& memberships, const TwDsId& vp, const TwString& vn) {
    std::vector<TwRefVectorMembership> ownerKeyed;
    for (auto& entry : memberships) {
        TwRefVectorMembership& m = entry.second;
        if (!vp.getText().empty() && m.getVectorPath().getText() != vp.getText())
            continue;
        if (!vn.empty() && m.getVectorName() != vn)
            continue;
        m.setRemoved(true);
        m.setRemovedChangeId(0);
        m.setOrphan(false);
        if (m.isSingleEntry()) {
            ownerKeyed.push_back(m);
            ownerKeyed.back().setSingleEntry(false);
        }
    }
    // Inserting during the walk would visit the copies; they are stored afterwards.
    for (const TwRefVectorMembership& m : ownerKeyed)
        memberships[m.getMapKey()] = m;
}

TwDsoMembershipIterator TwDatastoreObject::getMembershipIterator(const TwMembershipFilter& filter) {
    return TwDsoMembershipIterator(*this, filter);
}

TwDsoMembershipIterator TwDatastoreObject::membershipIteratorOf(const TwRecord& record,
                                                                const TwMembershipFilter& filter) {
    return TwDsoMembershipIterator(record, filter);
}

TwRefVectorMembership* TwDatastoreObject::findMembership(const TwDsId& vp, const TwString& vn, bool includeRemoved) {
    TwMembershipFilter filter;
    filter.vectorOwner = vp;
    filter.vectorName = vn;
    filter.includeRemoved = includeRemoved;
    TwDsoMembershipIterator it(*this, filter);
    TwRefVectorMembership* found = nullptr;
    it.getNext(found);
    return found;
}

bool TwDatastoreObject::isMember(const TwDsId& vp, const TwString& vn) {
    return findMembership(vp, vn, false) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Raw-record accessors

TwDsId TwDatastoreObject::pathOf(const TwRecord& record, bool* found) { return getField<TwDsId>(record, "p", found); }

void TwDatastoreObject::setField(TwRecord& record, const char* name, const char16_t* value, uint8_t flags) {
    record.getOrAddField(name).set(TwString(value ? value : u""), flags);
}

void TwDatastoreObject::setPathOf(TwRecord& record, const TwDsId& path) {
    record.set("p", static_cast<const TwPath&>(path), kKeep);
}

TwString TwDatastoreObject::nameOf(const TwRecord& record, bool* found) {
    return getField<TwString>(record, "dn", found);
}

int64_t TwDatastoreObject::chidOf(const TwRecord& record, bool* found) {
    return getField<int64_t>(record, "ch", found);
}

void TwDatastoreObject::setChidOf(TwRecord& record, int64_t chid) { record.set("ch", chid, kKeep); }

bool TwDatastoreObject::isDeletedOf(const TwRecord& record, bool* found) {
    return getField<bool>(record, "d", found);
}

void TwDatastoreObject::setDeletedOf(TwRecord& record, bool deleted) { record.set("d", deleted, kKeep); }

namespace {

// True when the item holds a membership that loads; the load's own throw is logged.
bool readMembership(const TwRecordField& item, TwRefVectorMembership& membership) {
    try {
        return item.loadObject(membership);
    } catch (const TwRecordException&) {
        return false;
    }
}

}  // namespace

uint8_t TwDatastoreObject::membershipsOf(const TwRecord& record, Memberships& out) {
    out.clear();
    const TwRecordField field = record.findField("vm");
    if (!field.isValid())
        return 2;
    TwRecord items(TwRecord::noStorage);
    if (!field.getRecord(items))
        return 1;
    for (TwRecordFieldIterator it = items.begin(); it.hasMore(); ++it) {
        const TwRecordField item = it.current();
        if (!item.isValid() || item.valueType() == TwValue::TYPE_NULL)
            continue;
        TwRefVectorMembership membership;
        if (!readMembership(item, membership)) {
            // One damaged item costs only itself: the others are still memberships, and the
            // write leaves this one as it is.
            TW_LOG_ERROR(s_log, "membershipsOf: item " << escapeInvalidUtf8(item.name()) << " does not read as a membership; skipped");
            continue;
        }
        out[fromUtf8(item.name())] = membership;
    }
    return 0;
}

void TwDatastoreObject::setMembershipsOf(TwRecord& record, const Memberships& memberships) {
    TwRecordField field = record.findField("vm");
    if (!field.isValid()) {
        if (memberships.empty())
            return;
        field = record.getOrAddField("vm");
    }
    field.makeRecord(static_cast<uint32_t>(std::max<size_t>(memberships.size(), 1)));
    TwRecord items(TwRecord::noStorage);
    field.openRecord(items);

    // Items whose key is gone stay as null items, which a read skips. An item that a read
    // would not take (it does not load as a membership) was never in the map and is kept.
    std::set<std::string> keys;
    for (const auto& entry : memberships)
        keys.insert(toUtf8(entry.first));
    for (TwRecordFieldIterator it = items.begin(); it.hasMore(); ++it) {
        TwRecordField item = it.current();
        if (!item.isValid() || item.valueType() == TwValue::TYPE_NULL || keys.count(item.name()))
            continue;
        TwRefVectorMembership probe;
        if (readMembership(item, probe))
            item.setNull(kKeep);
    }
    // Each entry is saved into its own item, so fields of an item that this build does not
    // exchange are kept.
    for (const auto& entry : memberships) {
        TwRecordField item = items.getOrAddField(toUtf8(entry.first));
        item.setObject(const_cast<TwRefVectorMembership&>(entry.second), kKeep);
    }
    field.setFlags(kKeep);
}

int64_t TwDatastoreObject::rschOf(const TwRecord& record, bool* found) {
    return valueOf<int64_t>(record, "rsch", 0, found);
}

void TwDatastoreObject::setRschOf(TwRecord& record, int64_t rsch) { record.set("rsch", rsch, int64_t(0), kLocal); }

int64_t TwDatastoreObject::clchOf(const TwRecord& record, bool* found) {
    return valueOf<int64_t>(record, "clch", 0, found);
}

void TwDatastoreObject::setClchOf(TwRecord& record, int64_t clch) {
    record.set("clch", clch, int64_t(0), kLocalResolved);
}

void TwDatastoreObject::setTcOf(TwRecord& record, int64_t tc) { record.set("tc", tc, int64_t(0), kLocal); }

uint32_t TwDatastoreObject::flagsOf(const TwRecord& record, bool* found) {
    return valueOf<uint32_t>(record, "f", DEFAULT_FLAGS, found);
}

void TwDatastoreObject::setFlagsOf(TwRecord& record, uint32_t flags) {
    record.set("f", flags, uint32_t(DEFAULT_FLAGS), kKeep);
}

uint32_t TwDatastoreObject::crOf(const TwRecord& record, bool* found) {
    return valueOf<uint32_t>(record, "cr", NO_USER, found);
}

void TwDatastoreObject::setCrOf(TwRecord& record, uint32_t cr) { record.set("cr", cr, uint32_t(NO_USER), kKeep); }

TwString TwDatastoreObject::caOf(const TwRecord& record, bool* found) {
    return valueOf<TwString>(record, "ca", TwString(), found);
}

void TwDatastoreObject::setCaOf(TwRecord& record, const TwString& ca) { record.set("ca", ca, kKeep); }

bool TwDatastoreObject::fsOf(const TwRecord& record, bool* found) { return valueOf<bool>(record, "fs", false, found); }

void TwDatastoreObject::setFsOf(TwRecord& record, bool fs) { record.set("fs", fs, false, kLocal); }

uint32_t TwDatastoreObject::spOf(const TwRecord& record, bool* found) {
    return valueOf<uint32_t>(record, "sp", DEFAULT_SYNC_PASS, found);
}

uint32_t TwDatastoreObject::dfOf(const TwRecord& record, bool* found) {
    return valueOf<uint32_t>(record, "df", 0, found);
}

void TwDatastoreObject::setDfOf(TwRecord& record, uint32_t df) { record.set("df", df, uint32_t(0), kKeep); }

bool TwDatastoreObject::isLocalObjectRecord(const TwRecord& record) {
    return flagsOf(record) == LOCAL_OBJECT_FLAGS;
}

bool TwDatastoreObject::addMembershipTo(TwRecord& record, const TwRefVectorMembership& membership) {
    Memberships memberships;
    if (membershipsOf(record, memberships) == 1) {
        TW_LOG_ERROR(s_log, "addMembershipTo: the memberships of " << record.getObjectType().getTypePathText()
                                                                   << " do not read; left as they are");
        return false;
    }
    if (!memberships.emplace(membership.getMapKey(), membership).second)
        return false;
    setMembershipsOf(record, memberships);
    return true;
}

void TwDatastoreObject::removeMembershipsOf(TwRecord& record, const TwDsId& vp, const TwString& vn) {
    Memberships memberships;
    const uint8_t status = membershipsOf(record, memberships);
    if (status == 1) {
        TW_LOG_ERROR(s_log, "removeMembershipsOf: the memberships of "
                                << record.getObjectType().getTypePathText() << " do not read; left as they are");
        return;
    }
    if (status == 2)
        return;
    removeMembershipsIn(memberships, vp, vn);
    setMembershipsOf(record, memberships);
}
