#pragma once
// A map of objects stored as one sub-record with one sub-record per entry, named by the key in
// UTF-8, read and written so that one damaged entry costs only that entry.
//
// Loading skips null entries; an entry that holds anything but a sub-record is logged and
// skipped, the other entries load; an entry sub-record that does not load (a required field
// missing) fails the whole load with its exception. A missing field, or one that is no
// sub-record, gives an empty map.
//
// Saving merges into the stored sub-record: each entry is saved into the sub-record of its key
// (fields the entry's class does not know stay), an entry sub-record whose key the map no longer
// holds becomes null, and entries that loading skipped are left exactly as they are. Nothing is
// written while the field is missing and the map is empty.
#include <map>
#include <string>
#include <vector>

#include "TwLog.h"
#include "TwRecord.h"
#include "TwString.h"
#include "TwValue.h"

namespace tw_subrecord_map {

template <class V>
void load(const TwRecord& record, const char* key, std::map<TwString, V>& out, TwLogCategory* log) {
    out.clear();
    const TwRecordField field = record.findField(key);
    TwRecord entries(TwRecord::noStorage);
    if (!field.isValid() || !field.getRecord(entries))
        return;
    for (TwRecordFieldIterator it = entries.begin(); it.hasMore(); ++it) {
        const TwRecordField entry = it.current();
        if (!entry.isValid() || entry.valueType() == TwValue::TYPE_NULL)
            continue;
        if (entry.valueType() != TwValue::TYPE_RECORD) {
            TW_LOG_ERROR(log, key << ": entry " << entry.name() << " is not a sub-record, skipped");
            continue;
        }
        V value;
        entry.loadObject(value);
        out.emplace(fromUtf8(entry.name()), std::move(value));
    }
}

template <class V>
void save(TwRecord& record, const char* key, const std::map<TwString, V>& map, uint8_t flags) {
    TwRecordField field = record.findField(key);
    if (!field.isValid()) {
        if (map.empty())
            return;
        field = record.getOrAddField(key);
    } else if (field.valueType() != TwValue::TYPE_RECORD && map.empty()) {
        return;  // a damaged field that loaded as empty stays as it is
    }
    field.makeRecord(32);
    field.setFlags(flags);
    TwRecord entries(TwRecord::noStorage);
    field.openRecord(entries);
    std::vector<std::string> gone;
    for (TwRecordFieldIterator it = entries.begin(); it.hasMore(); ++it) {
        const TwRecordField entry = it.current();
        if (entry.isValid() && entry.valueType() == TwValue::TYPE_RECORD && !map.count(fromUtf8(entry.name())))
            gone.push_back(entry.name());
    }
    for (const std::string& name : gone)
        entries.findField(name).setNull(TwRecordField::KEEP_FLAGS);
    for (const auto& entry : map) {
        TwRecordField f = entries.getOrAddField(toUtf8(entry.first));
        f.setObject(const_cast<V&>(entry.second), TwRecordField::KEEP_FLAGS);
    }
}

}  // namespace tw_subrecord_map
