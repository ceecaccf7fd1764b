#include "TwChangeHistory.h"

#include "TwDatastoreClock.h"
#include "TwLog.h"
#include "TwObjectManager.h"
#include "TwOwnedField.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.change.history");

namespace {
const TwObjectFactoryT<TwChange> s_changeFactory(typeid(TwChange), u"TwChange", u"TwObject");
const TwObjectFactoryT<TwAddChange> s_addFactory(typeid(TwAddChange), u"TwAddChange", u"TwChange");
const TwObjectFactoryT<TwEditChange> s_editFactory(typeid(TwEditChange), u"TwEditChange", u"TwChange");
const TwObjectFactoryT<TwDeleteChange> s_deleteFactory(typeid(TwDeleteChange), u"TwDeleteChange", u"TwChange");
const TwObjectFactoryT<TwMoveChange> s_moveFactory(typeid(TwMoveChange), u"TwMoveChange", u"TwChange");
const TwObjectFactoryT<TwRenameChange> s_renameFactory(typeid(TwRenameChange), u"TwRenameChange", u"TwChange");
const TwObjectFactoryT<TwChangeHistory> s_historyFactory(typeid(TwChangeHistory), u"TwChangeHistory", u"TwObject");
const TwObjectFactoryT<TwLocalChangeInfo> s_localFactory(typeid(TwLocalChangeInfo), u"TwLocalChangeInfo",
                                                         u"TwObject");
const TwObjectFactoryT<TwFileLocalChangeInfo> s_fileLocalFactory(typeid(TwFileLocalChangeInfo),
                                                                 u"TwFileLocalChangeInfo", u"TwLocalChangeInfo");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const uint8_t kLocal = TwRecordField::LOCAL;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Changes

TwChange::TwChange(int32_t user) : m_time(TwDatastoreClock::nowSeconds()), m_user(user) {}

TwChange::~TwChange() = default;

void TwChange::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("c_tc", m_time, kKeep);
    ex.exchange("c_u", m_user, kKeep);
    ex.exchangeWithDefault("c_pr", m_processed, false, kLocal);
    ex.exchangeWithDefault("c_local_pt", m_localTime, int64_t(0), kLocal);
    if (!ex.isLoading())
        ex.getRecord().set("c_t", getObjectType().getTypeName(), kKeep);
}

TwObjectType TwChange::typeOfRecord(const TwRecord& record) {
    TwString name;
    if (record.get("c_t", name) != 0 || name.empty())
        return TwObjectType();
    return TwObjectType(name);
}

void TwMoveChange::exchange(TwRecordExchange& ex) {
    TwChange::exchange(ex);
    ex.exchangeWithDefault("change_old_parent", m_oldParent, TwDsId(), kKeep);
    ex.exchangeWithDefault("change_new_parent", m_newParent, TwDsId(), kKeep);
}

void TwRenameChange::exchange(TwRecordExchange& ex) {
    TwChange::exchange(ex);
    ex.exchange("rename_old", m_oldName, kKeep);
    ex.exchange("rename_new", m_newName, kKeep);
}

// ---------------------------------------------------------------------------------------------
// History

TwChangeHistory::~TwChangeHistory() = default;

void TwChangeHistory::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchangeWithDefault("h_sz", m_size, uint32_t(DEFAULT_SIZE), kKeep);
    ex.exchangeWithDefault("h_n", m_next, uint32_t(0), kKeep);
    ex.exchangeWithDefault("h_v", m_entries, std::vector<TwRecord>(), kKeep);
}

std::unique_ptr<TwChange> TwChangeHistory::getChange(uint32_t index) const {
    if (index >= m_entries.size())
        return nullptr;
    TwRecord entry(m_entries[index]);
    const TwObjectType type = TwChange::typeOfRecord(entry);
    if (type.isEmpty())
        return nullptr;
    entry.setObjectType(type);
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, type, false);
    auto* change = dynamic_cast<TwChange*>(object.get());
    if (!change)
        return nullptr;
    object.release();
    std::unique_ptr<TwChange> result(change);
    try {
        result->load(entry);
    } catch (const TwRecordException&) {
        return nullptr;
    }
    return result;
}

void TwChangeHistory::clear() {
    m_entries.clear();
    m_next = 0;
}

void TwChangeHistory::addChange(TwRecord& record, TwChange& change) {
    TW_LOG_DEBUG3(s_log, "addChange before: " << record);
    uint32_t next = 0;
    record.get("h_n", next, 0u);
    std::vector<TwRecord> entries;
    record.get("h_v", entries);
    uint32_t size = DEFAULT_SIZE;
    record.get("h_sz", size, uint32_t(DEFAULT_SIZE));
    // A size of 0 (from a synced record) has no next slot: it counts as the default.
    if (size == 0)
        size = DEFAULT_SIZE;

    TwRecord saved;
    change.save(saved);
    saved.set("c_pr", false, kKeep);
    if (next < entries.size())
        entries[next] = saved;
    else
        entries.push_back(saved);
    record.set("h_v", entries, kKeep);
    record.set("h_n", (next + 1) % size, 0u, kKeep);
    TW_LOG_DEBUG3(s_log, "addChange after: " << record);
}

void TwChangeHistory::resetRecord(TwRecord& record) {
    record.set("h_n", 0u, kKeep);
    TwRecordField field = record.findField("h_v");
    if (!field.isValid() || field.valueType() != TwValue::TYPE_RECORD)
        return;
    TwRecord list(TwRecord::noStorage);
    field.openRecord(list);
    TwRecord null(TwRecord::noStorage);
    for (TwRecordFieldIterator it = list.begin(); it.hasMore(); ++it) {
        TwRecordField entry = it.current();
        if (entry.isValid())
            entry.setNull(kKeep);
    }
}

void TwChangeHistory::initRecord(TwRecord& record) {
    TwChangeHistory history;
    history.save(record);
}

// ---------------------------------------------------------------------------------------------
// Local change infos

TwLocalChangeInfo::~TwLocalChangeInfo() = default;

void TwLocalChangeInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchangeWithDefault("lstate_parent", m_parent, TwDsId(), kLocal);
}

void TwFileLocalChangeInfo::exchange(TwRecordExchange& ex) {
    TwLocalChangeInfo::exchange(ex);
    ex.exchangeWithDefault("lstate_last_version", m_lastVersion, TwString(), kLocal);
}

// ---------------------------------------------------------------------------------------------
// Change-trackable objects

TwChangeTrackableObject::~TwChangeTrackableObject() = default;

void TwChangeTrackableObject::exchangeChangeHistory(TwRecordExchange& ex) {
    twExchangeOwned(ex, "c_h", m_history, kKeep);
    if (!m_history)
        m_history = std::make_unique<TwChangeHistory>();
}

bool TwChangeTrackableObject::changeHistoryOf(const TwRecord& source, TwRecord& destination) {
    const TwRecordField field = source.findField("c_h");
    if (!field.isValid() || field.valueType() != TwValue::TYPE_RECORD)
        return false;
    return field.getRecord(destination);
}
