#pragma once
// The field exchange: the context that TwObject::load and TwObject::save hand to an object's
// exchange (the record and the direction) and the operations that move one named member between
// the object and the record, reading when loading and writing when saving.
//
// A class lists its stored fields once, after its base's exchange:
//     void TwCapability::exchange(TwRecordExchange& ex) {
//         TwObject::exchange(ex);
//         ex.exchange("key", m_key, TwRecordField::KEEP_FLAGS);
//         ex.exchangeWithDefault("host_info", m_hostInfo, u"", TwRecordField::KEEP_FLAGS);
//     }
//
// Member kinds: integers, bool, narrow and wide text, TwPath, TwValue, objects held by value
// (their own exchange runs on a sub-record), owned pointers to objects (created from the
// sub-record's type), owned records, vectors (a sub-record whose fields are named by the element
// index in ten digits and end with a null field) and maps keyed by text (a sub-record with one
// field per key).
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "TwRecord.h"

class TwRecordExchange {
public:
    enum Direction : int { SAVE = 0, LOAD = 1 };

    TwRecordExchange(TwRecord& record, int direction) : m_record(record), m_direction(direction) {}

    TwRecord& getRecord() const { return m_record; }
    int getDirection() const { return m_direction; }
    bool isLoading() const { return m_direction == LOAD; }

    // A required field: loading a missing field or one of another type throws TwRecordException
    // "exchange of <name> failed with status <1 or 2>" (the member is cleared first; members
    // exchanged before keep their loaded values).
    template <class T>
    void exchange(const char* name, T& member, uint8_t flags) {
        if (!isLoading()) {
            m_record.set(name, member, flags);
            return;
        }
        const uint8_t status = m_record.get(name, member);
        if (status != 0)
            failed(name, status);
    }

    // An optional field: loading gives the default for a missing or mistyped field; saving
    // creates a missing field only for a value other than the default.
    template <class T, class D>
    void exchangeWithDefault(const char* name, T& member, const D& defaultValue, uint8_t flags) {
        if (isLoading())
            m_record.get(name, member, defaultValue);
        else
            m_record.set(name, member, defaultValue, flags);
    }

    // Throws the failure of a required field, after logging it on "framework.record_exchange".
    [[noreturn]] static void failed(const char* name, uint8_t status);
    // The failure of an enumeration whose stored number is not one of its values.
    [[noreturn]] static void outsideEnumeration(const char* name, int64_t value);

private:
    TwRecord& m_record;
    int m_direction;
};

// A required enumeration with the values 0 to count - 1, moved through a signed 32-bit number
// with the flags KEEP_FLAGS. A stored number outside that range is refused with
// TwRecordException and the member keeps its value.
template <class E>
void exchangeEnum(TwRecordExchange& ex, const char* name, E& member, int32_t count) {
    static_assert(std::is_enum<E>::value, "an enumeration");
    int32_t number = static_cast<int32_t>(member);
    ex.exchange(name, number, TwRecordField::KEEP_FLAGS);
    if (!ex.isLoading())
        return;
    if (number < 0 || number >= count)
        TwRecordExchange::outsideEnumeration(name, number);
    member = static_cast<E>(number);
}

// An optional enumeration with the values 0 to count - 1, stored as an unsigned 32-bit number
// with the default 0: a missing field, and a stored number at or above count, load as 0.
template <class E>
void exchangeEnumWithDefault(TwRecordExchange& ex, const char* name, E& member, uint32_t count, uint8_t flags) {
    static_assert(std::is_enum<E>::value, "an enumeration");
    uint32_t number = static_cast<uint32_t>(member);
    ex.exchangeWithDefault(name, number, 0u, flags);
    if (!ex.isLoading())
        return;
    member = static_cast<E>(number < count ? number : 0);
}

// The field name of a list element: the index in ten decimal digits with leading zeros.
inline std::string twListIndexName(uint32_t index) {
    char text[16];
    std::snprintf(text, sizeof text, "%010u", index);
    return text;
}

// A vector: the elements under their index names, then a null field that ends the list. Loading
// stops at the first index whose field is missing, null or not readable as the element type;
// saving merges the new list into the stored one (fields of a longer old list become null).
template <class E>
struct TwFieldAccess<std::vector<E>, void> {
    static void clear(std::vector<E>& out) { out.clear(); }
    static bool read(const TwRecordField& field, std::vector<E>& out) {
        out.clear();
        TwRecord list(TwRecord::noStorage);
        if (!field.getRecord(list))
            return false;
        for (uint32_t i = 0;; ++i) {
            const TwRecordField element = list.findField(twListIndexName(i));
            if (!element.isValid() || element.valueType() == 0)
                break;
            E value{};
            if (!TwFieldAccess<E>::read(element, value))
                break;
            out.push_back(std::move(value));
        }
        return true;
    }
    static void write(TwRecordField& field, const std::vector<E>& values, uint8_t flags) {
        TwRecord list;
        uint32_t i = 0;
        for (const E& value : values) {
            TwRecordField element = list.getOrAddField(twListIndexName(i++));
            TwFieldAccess<E>::write(element, value, TwRecordField::KEEP_FLAGS);
        }
        list.getOrAddField(twListIndexName(i)).setNull(TwRecordField::KEEP_FLAGS);
        field.setRecord(list, flags);
    }
};

// A map keyed by text: one field per key. Loading skips null fields; a value of another type
// empties the map and fails. Saving merges the entries into the stored sub-record (keys the map
// no longer has become null).
template <class V>
struct TwFieldAccess<std::map<TwString, V>, void> {
    static void clear(std::map<TwString, V>& out) { out.clear(); }
    static bool read(const TwRecordField& field, std::map<TwString, V>& out) {
        out.clear();
        TwRecord entries(TwRecord::noStorage);
        if (!field.getRecord(entries))
            return false;
        for (TwRecordFieldIterator it = entries.begin(); it.hasMore(); ++it) {
            const TwRecordField entry = it.current();
            if (!entry.isValid() || entry.valueType() == 0)
                continue;
            V value{};
            if (!TwFieldAccess<V>::read(entry, value)) {
                out.clear();
                return false;
            }
            out[fromUtf8(entry.name())] = std::move(value);
        }
        return true;
    }
    static void write(TwRecordField& field, const std::map<TwString, V>& values, uint8_t flags) {
        TwRecord entries;
        for (const auto& entry : values) {
            TwRecordField f = entries.getOrAddField(toUtf8(entry.first));
            TwFieldAccess<V>::write(f, entry.second, TwRecordField::KEEP_FLAGS);
        }
        field.setRecord(entries, flags);
    }
};
