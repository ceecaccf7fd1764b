#pragma once
// A bundle of permission masks that a collection grants to one class of principals: one mask
// per name (a member type such as "filefolder", or a ref vector such as "comments") and the
// mask of the collection itself. Only ever stored as a sub-record of another record.
//
// Stored fields, both required, flag 128:
//     "map"        sub-record, one unsigned 32-bit field per name
//     "col_perms"  uint32  the collection's own mask
// The masks use the access-list bits: 1 read, 2 write, 8 reaches members of members.
#include <cstdint>
#include <map>

#include "TwObject.h"
#include "TwString.h"

class TwPermissionsSet : public TwObject {
public:
    // Ordered by UTF-16 code unit.
    using PermissionMap = std::map<TwString, uint32_t>;

    // The set keys and names the system uses.
    static const char16_t* const DEFAULT_PERMS;      // "default_perms"
    static const char16_t* const PUBLIC_PERMS;       // "public"
    static const char16_t* const ANON_PERMS;         // "anon"
    static const char16_t* const SHAREFOLDER_PERMS;  // "sharefolder_perms"

    TwPermissionsSet() = default;
    TwPermissionsSet(const TwPermissionsSet& other) = default;
    TwPermissionsSet& operator=(const TwPermissionsSet& other) = default;
    ~TwPermissionsSet() override;

    // Sets the name's mask, adding the entry when absent.
    void setPermission(const TwString& name, uint32_t mask) { m_map[name] = mask; }
    // True with the mask when the name has an entry; false, mask unchanged, otherwise.
    bool getPermission(const TwString& name, uint32_t& mask) const;
    // The name has an entry, whatever its mask.
    bool hasPermission(const TwString& name) const { return m_map.count(name) != 0; }
    void removePermission(const TwString& name) { m_map.erase(name); }
    // No entries and a collection mask of 0.
    void clear();
    uint32_t getColPerms() const { return m_colPerms; }
    void setColPerms(uint32_t mask) { m_colPerms = mask; }
    const PermissionMap& getPermissionMap() const { return m_map; }
    // Takes every entry of the other set (adding or overwriting; entries only this set has
    // stay), then the other set's collection mask.
    void merge(const TwPermissionsSet& other);

    // Same entries and collection mask; the object names are not compared.
    bool operator==(const TwPermissionsSet& other) const;
    bool operator!=(const TwPermissionsSet& other) const { return !(*this == other); }

    void exchange(TwRecordExchange& ex) override;

    // Walks the entries in map order.
    class Iterator {
    public:
        explicit Iterator(const TwPermissionsSet& set) : m_set(set), m_it(set.m_map.begin()) {}
        // Copies the current entry out and moves on; false, copying nothing, at the end.
        bool next(TwString& name, uint32_t& mask);

    private:
        const TwPermissionsSet& m_set;
        PermissionMap::const_iterator m_it;
    };

private:
    PermissionMap m_map;
    uint32_t m_colPerms = 0;
};
