#pragma once
// Field forms shared by the record types: an owned object held through a pointer, and a map of
// objects saved entry by entry into the stored sub-record.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwString.h"
#include "TwValue.h"

// A sub-record, or a record stored whole as one binary value.
inline bool holdsRecord(const TwRecordField& field) {
    return field.valueType() == TwValue::TYPE_RECORD || field.valueType() == TwValue::TYPE_BINARY;
}

// An owned object of class T (default null). Loading frees the held object; a missing field or
// any value but a sub-record gives none; a sub-record gives an object of the record's type when
// that type is a T, loaded from it (a load that throws passes the exception on), else none. Saving a null pointer sets an existing
// field to null and creates no missing one; an object is saved into the stored sub-record of its
// own type in place (fields this build does not know are kept) and replaces one of another type.
template <class T>
void twExchangeOwned(TwRecordExchange& ex, const char* name, std::unique_ptr<T>& member, uint8_t flags) {
    TwRecord& record = ex.getRecord();
    if (ex.isLoading()) {
        member.reset();
        const TwRecordField field = record.findField(name);
        TwRecord sub(TwRecord::noStorage);
        if (!field.isValid() || !holdsRecord(field) || !field.getRecord(sub))
            return;
        // The class is checked before the load, so that a record of another type is not read.
        std::unique_ptr<TwObject> object;
        TwObjectManager::instance().createObject(object, sub.getObjectType(), true);
        T* typed = dynamic_cast<T*>(object.get());
        if (!typed)
            return;
        object.release();
        member.reset(typed);
        member->load(sub);
        return;
    }
    TwRecordField field = record.findField(name);
    if (!member) {
        if (field.isValid())
            field.setNull(flags);
        return;
    }
    if (!field.isValid())
        field = record.getOrAddField(name);
    TwRecord stored(TwRecord::noStorage);
    if (holdsRecord(field) && field.getRecord(stored) && stored.getObjectType() == member->getObjectType()) {
        field.setObject(*member, flags);
        return;
    }
    TwRecord fresh;
    member->save(fresh);
    field.setRecord(fresh, flags);
}

// A map from text keys to objects held by value. Nothing is written while the field is missing
// and the map is empty; otherwise each entry is saved into the item of its key (added when
// missing, fields this build does not know kept), and items whose key left the map become null.
template <class V>
void twSaveObjectMap(TwRecord& record, const char* name, const std::map<TwString, V>& values, uint8_t flags) {
    TwRecordField field = record.findField(name);
    if (!field.isValid()) {
        if (values.empty())
            return;
        field = record.getOrAddField(name);
    }
    field.makeRecord(static_cast<uint32_t>(values.size() > 0 ? values.size() : 1));
    TwRecord items(TwRecord::noStorage);
    field.openRecord(items);
    // Each key converted once, in the map's order; a sorted copy answers membership.
    std::vector<std::string> keys;
    keys.reserve(values.size());
    for (const auto& entry : values)
        keys.push_back(toUtf8(entry.first));
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    for (TwRecordFieldIterator it = items.begin(); it.hasMore(); ++it) {
        TwRecordField item = it.current();
        if (item.isValid() && item.valueType() != 0 &&
            !std::binary_search(sorted.begin(), sorted.end(), std::string_view(item.name())))
            item.setNull(TwRecordField::KEEP_FLAGS);
    }
    size_t index = 0;
    for (const auto& entry : values) {
        TwRecordField item = items.getOrAddField(keys[index++]);
        item.setObject(const_cast<V&>(entry.second), TwRecordField::KEEP_FLAGS);
    }
    field.setFlags(flags);
}
