#pragma once
// The extended attributes of a file or folder: named byte values and one 64-bit hash over the
// whole set, so that two sets compare without comparing their contents. Stored in the owner's
// record as "xattr" (a map of byte values, flag 128) and "xattc" (uint64, default 0, flag 128).
//
// The total hash is the sum (mod 2^64) over the attributes with bytes of checksum(name as
// little-endian UTF-16) x checksum(bytes), with a Fletcher-style 32-bit checksum; a stored
// "xattc" of 0 beside attributes with bytes is recomputed rather than trusted.
#include <cstdint>
#include <map>
#include <vector>

#include "TwString.h"

class TwAuditDump;
class TwRecordExchange;

class TwFsXattr {
public:
    using Bytes = std::vector<uint8_t>;

    TwFsXattr() = default;

    // Attributes are not read from the disk on this platform: nothing changes, status 0.
    int readFromFile(const TwString& path);
    void exchange(TwRecordExchange& ex);
    uint64_t computeTotalHash();

    // Stores a copy under the name; an empty value is refused and logged.
    void set(const TwString& name, const Bytes& value);
    size_t erase(const TwString& name);
    bool contains(const TwString& name) const { return m_attributes.count(name) > 0; }
    std::vector<TwString> getNames() const;
    const Bytes* get(const TwString& name) const;
    // Empties this set and moves the other's attributes and hash into it; the other ends empty.
    void takeOver(TwFsXattr& other);

    // Writes one attribute "xattr:<name>" per attribute (the value's byte-span text, empty for
    // an empty value) into the open element and, when the total hash is not 0, "xattr_checksum"
    // in lower-case hexadecimal; true when it did.
    bool auditDump(TwAuditDump& dump);

    static uint32_t checksum(const uint8_t* data, size_t length);

private:
    std::map<TwString, Bytes> m_attributes;
    uint64_t m_totalHash = 0;
    bool m_hashValid = true;
};
