#pragma once
// Record schemas: how the SQLite record store keeps the records of one type in tables. A schema
// names the type, the fields that become table columns (shredded) with their type codes and
// defaults, the map and sub-record fields with the type of their items, and the type's indexes.
//
// Schemas are written in the record_schemas XML vocabulary:
//     <record_schemas>
//       <record_schema type="TwFileGroup.TwDatastoreObject">
//         <field name="global_map" type="map" shred="true" realtype="TwFileInfo"/>
//         <field name="over_quota" type="bool" shred="true" default="false"/>
//         <index name="idx_b_over_quota"><field name="over_quota"/></index>
//       </record_schema>
//     </record_schemas>
// The schema manager reads a record_schemas element of the main configuration; the program also
// holds three schema texts of its own (TwBuiltinSchemas).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "TwConfigListener.h"
#include "TwObject.h"
#include "TwString.h"
#include "TwVersion.h"

class TwRecordSchema;

class TwFieldSchema {
public:
    // Type codes: 1 int, 2 uint, 3 bool, 4 string, 5 record (also a map), 6 path.
    enum Type : uint8_t { INT = 1, UINT = 2, BOOL = 3, STRING = 4, RECORD = 5, PATH = 6 };

    TwFieldSchema(const TwString& name, uint8_t type);

    // The type code of a field's "type" text ("int", "uint", "bool", "string", "record",
    // "path", or "map": a record field with the map flag); false for any other text.
    static bool typeFromName(const TwString& text, uint8_t& type, bool& map);
    // Whether a "default" text suits a field of the type: empty always; int a whole signed
    // 64-bit decimal number, uint a whole unsigned 32-bit one (leading white space allowed,
    // nothing after it); bool exactly "true" or "false"; string and path anything.
    static bool isValidDefault(uint8_t type, const TwString& text);

    const TwString& getName() const { return m_name; }
    // The name in UTF-8, as the record's field and the store's column are named.
    const std::string& getUtf8Name() const { return m_utf8Name; }
    uint8_t getType() const { return m_type; }
    void setShredded(bool shredded) { m_shredded = shredded; }
    bool isShredded() const { return m_shredded; }
    void setMap(bool map) { m_map = map; }
    bool isMap() const { return m_map; }
    // Record fields have no default: TwRecordSchemaException code 5.
    void setDefault(const TwString& value);
    const TwString& getDefault() const;
    // The item type of a record or map field (a dotted type path); other fields refuse it with
    // TwRecordSchemaException code 5.
    void setSubtype(const TwString& dottedType);
    const TwObjectType& getSubtype() const;
    // A copy of the schema of a record field's values; other fields refuse it (code 5).
    void setSchema(const TwRecordSchema& schema);

private:
    TwString m_name;
    std::string m_utf8Name;
    uint8_t m_type;
    bool m_shredded = false;
    bool m_map = false;
    TwString m_default;
    std::shared_ptr<const TwRecordSchema> m_schema;
    TwObjectType m_subtype;
};

class TwIndexSchema {
public:
    void setName(const TwString& name) { m_name = name; }
    const TwString& getName() const { return m_name; }
    // The indexed fields in key order; duplicates are kept.
    void addField(const TwString& name) { m_fields.push_back(name); }
    const std::vector<TwString>& fields() const { return m_fields; }
    // Scoped to one user's bucket (the store puts the bucket id first in the key).
    void setUser(bool user) { m_user = user; }
    bool isUser() const { return m_user; }
    // For map items: the key leaves out the item's key within its map.
    void setAnyMap(bool anyMap) { m_anyMap = anyMap; }
    bool isAnyMap() const { return m_anyMap; }
    // Taken as written: no columns put in front, fields not checked against the schema.
    void setSpecial(bool special) { m_special = special; }
    bool isSpecial() const { return m_special; }
    void setUnique(bool unique) { m_unique = unique; }
    bool isUnique() const { return m_unique; }

private:
    TwString m_name;
    std::vector<TwString> m_fields;
    bool m_user = true;
    bool m_anyMap = false;
    bool m_special = false;
    bool m_unique = false;
};

class TwRecordSchema {
public:
    // Ordered by name, code unit by code unit.
    using Fields = std::map<TwString, TwFieldSchema>;
    using Indexes = std::map<TwString, TwIndexSchema>;

    void setType(const TwString& dottedType) { m_type.setTypePath(dottedType); }
    const TwObjectType& getType() const { return m_type; }
    void setVersion(const TwVersion& version) { m_version.setVersion(version); }
    const TwVersion& getVersion() const { return m_version; }
    // The store gives a table only to shredded types.
    void setShredded(bool shredded) { m_shredded = shredded; }
    bool isShredded() const { return m_shredded; }
    // Records of the type live inside other records (map items or sub-record values).
    void setSubrecord(bool subrecord) { m_subrecord = subrecord; }
    bool isSubrecord() const { return m_subrecord; }
    // A later entry of the same name replaces an earlier one.
    void addField(const TwString& name, const TwFieldSchema& field);
    void addIndex(const TwIndexSchema& index);
    const Fields& fields() const { return m_fields; }
    const Indexes& indexes() const { return m_indexes; }

private:
    TwObjectType m_type;
    TwVersion m_version;
    bool m_shredded = false;
    bool m_subrecord = false;
    Fields m_fields;
    Indexes m_indexes;
};

// The process-wide schema table, filled from the record_schemas element of every configuration
// that is loaded (a later schema of a type replaces the earlier one). Configurations without that
// element leave the table as it is.
class TwRecordSchemaManager : public TwConfigListener {
public:
    // Created on first use; registered with the configuration manager from then on.
    static TwRecordSchemaManager& instance();

    // Reads, checks and stores the schemas below root's record_schemas element. The first
    // failure ends the reading: TwConfigElementException for an unknown field type or a bad
    // default, TwRecordSchemaException for a bad index entry (code 2) or map item type (code 6).
    void configure(TwConfigElement* root) override;
    // Stores the schema under its type name, replacing (and deleting) one stored before.
    void addSchema(std::unique_ptr<TwRecordSchema> schema);
    // The schema stored under exactly that type name, or null. Takes no lock: callers hold
    // getLock() while they use the table.
    const TwRecordSchema* findSchema(const TwString& typeName) const;
    std::recursive_mutex& getLock() const { return m_lock; }

    ~TwRecordSchemaManager() override;

protected:
    TwRecordSchemaManager();

private:
    void check() const;

    std::map<TwString, std::unique_ptr<TwRecordSchema>> m_schemas;
    mutable std::recursive_mutex m_lock;
};

// The record schema texts compiled into the program, each a tw_conf root with one
// record_schemas element that the SQLite record store reads when it opens a database.
namespace TwBuiltinSchemas {
// No schemas: the cache database.
extern const char16_t* const EMPTY;
// The file-system sync database: TwFsInfo.
extern const char16_t* const FS_SYNC;
// The local volume database: the datastore object, its memberships, file infos, file groups,
// collections and permission sets.
extern const char16_t* const LOCAL_VOLUME;
}  // namespace TwBuiltinSchemas
