#include "TwRecordSchema.h"

#include <locale>
#include <sstream>

#include "TwConfigElement.h"
#include "TwException.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_schemaLog, "framework.record.schema");
TW_LOG_CATEGORY(s_managerLog, "framework.record.schema_manager");

namespace {

const char16_t* const kObjectBase = u"TwDatastoreObject";

[[noreturn]] void schemaError(int code, const TwString& message) {
    TW_THROW(s_schemaLog, TwRecordSchemaException(code, message));
}

[[noreturn]] void managerError(int code, const TwString& message) {
    TW_THROW(s_managerLog, TwRecordSchemaException(code, message));
}

[[noreturn]] void elementError(const TwConfigElementPtr& element, const TwString& message) {
    TW_THROW(s_managerLog, TwConfigElementException(element, message));
}

}  // namespace

TwFieldSchema::TwFieldSchema(const TwString& name, uint8_t type) : m_name(name), m_utf8Name(toUtf8(name)), m_type(type) {}

bool TwFieldSchema::typeFromName(const TwString& text, uint8_t& code, bool& map) {
    static const struct {
        const char16_t* text;
        uint8_t code;
        bool map;
    } types[] = {
        {u"int", TwFieldSchema::INT, false},      {u"uint", TwFieldSchema::UINT, false},
        {u"bool", TwFieldSchema::BOOL, false},    {u"string", TwFieldSchema::STRING, false},
        {u"record", TwFieldSchema::RECORD, false}, {u"path", TwFieldSchema::PATH, false},
        {u"map", TwFieldSchema::RECORD, true},
    };
    for (const auto& t : types) {
        if (text == t.text) {
            code = t.code;
            map = t.map;
            return true;
        }
    }
    return false;
}

namespace {

// The whole text read by a C-locale stream (leading white space skipped, nothing left over).
template <class N>
bool readsWhole(const TwString& text) {
    std::istringstream in(toUtf8(text));
    in.imbue(std::locale::classic());
    N value;
    if (!(in >> value))
        return false;
    return in.peek() == std::char_traits<char>::eof();
}

}  // namespace

bool TwFieldSchema::isValidDefault(uint8_t type, const TwString& text) {
    if (text.empty())
        return true;
    switch (type) {
    case TwFieldSchema::INT:
        return readsWhole<long long>(text);
    case TwFieldSchema::UINT: {
        // A stream would take "-1" for an unsigned number and wrap it.
        const size_t first = text.find_first_not_of(u" \t\n\v\f\r");
        return first != TwString::npos && text[first] != u'-' && readsWhole<uint32_t>(text);
    }
    case TwFieldSchema::BOOL:
        return text == u"true" || text == u"false";
    default:
        return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Schema entries

void TwFieldSchema::setDefault(const TwString& value) {
    if (m_type == RECORD)
        schemaError(5, u"subrecord fields can't have default values");
    m_default = value;
}

const TwString& TwFieldSchema::getDefault() const {
    if (m_type == RECORD)
        schemaError(5, u"subrecord fields can't have default values");
    return m_default;
}

void TwFieldSchema::setSubtype(const TwString& dottedType) {
    if (m_type != RECORD)
        schemaError(5, u"only subrecord fields can have a subtype");
    m_subtype.setTypePath(dottedType);
}

const TwObjectType& TwFieldSchema::getSubtype() const {
    if (m_type != RECORD)
        schemaError(5, u"only subrecord fields can have a subtype");
    return m_subtype;
}

void TwFieldSchema::setSchema(const TwRecordSchema& schema) {
    if (m_type != RECORD)
        schemaError(5, u"can't set schema for non-subrecord fields");
    m_schema = std::make_shared<const TwRecordSchema>(schema);
}

void TwRecordSchema::addField(const TwString& name, const TwFieldSchema& field) {
    m_fields.erase(name);
    m_fields.emplace(name, field);
}

void TwRecordSchema::addIndex(const TwIndexSchema& index) { m_indexes[index.getName()] = index; }

// ---------------------------------------------------------------------------------------------
// The schema manager

TwRecordSchemaManager& TwRecordSchemaManager::instance() {
    static TwRecordSchemaManager manager;
    return manager;
}

TwRecordSchemaManager::TwRecordSchemaManager() : TwConfigListener(u"TwRecordSchemaManager", true) {}

TwRecordSchemaManager::~TwRecordSchemaManager() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_schemas.clear();
}

void TwRecordSchemaManager::addSchema(std::unique_ptr<TwRecordSchema> schema) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const TwString name = schema->getType().getTypeName();
    m_schemas[name] = std::move(schema);
}

const TwRecordSchema* TwRecordSchemaManager::findSchema(const TwString& typeName) const {
    auto it = m_schemas.find(typeName);
    return it == m_schemas.end() ? nullptr : it->second.get();
}

void TwRecordSchemaManager::configure(TwConfigElement* root) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TwConfigElementPtr schemas;
    if (!root || !root->getChild(schemas, u"record_schemas", false))
        return;
    TwConfigElementList schemaElements;
    schemas->getChildren(schemaElements, u"record_schema", false);
    for (const TwConfigElementPtr& element : schemaElements) {
        auto schema = std::make_unique<TwRecordSchema>();
        TwString text;
        schema->setType(element->getAttribute(text, u"type", true));
        bool anyShredded = false;

        TwConfigElementList fieldElements;
        element->getChildren(fieldElements, u"field", false);
        for (const TwConfigElementPtr& f : fieldElements) {
            TwString typeText;
            f->getAttribute(typeText, u"type", true);
            uint8_t code = 0;
            bool map = false;
            if (!TwFieldSchema::typeFromName(typeText, code, map))
                elementError(f, u"Unknown type '" + typeText + u"'");
            TwString name;
            f->getAttribute(name, u"name", true);
            TwFieldSchema field(name, code);
            const bool shred = f->getBool(u"shred", false, false);
            field.setShredded(shred);
            anyShredded = anyShredded || shred;
            if (code == TwFieldSchema::RECORD) {
                TwString realType;
                field.setSubtype(f->getAttribute(realType, u"realtype", true));
                field.setMap(map);
            } else {
                TwString value;
                f->getAttribute(value, u"default", false, u"");
                if (!TwFieldSchema::isValidDefault(code, value))
                    elementError(f, u"default value of field is an invalid format: " + value);
                field.setDefault(value);
            }
            schema->addField(name, field);
        }

        TwConfigElementList indexElements;
        element->getChildren(indexElements, u"index", false);
        for (const TwConfigElementPtr& x : indexElements) {
            TwIndexSchema index;
            TwString name;
            index.setName(x->getAttribute(name, u"name", true));
            index.setUser(x->getBool(u"user", false, true));
            index.setAnyMap(x->getBool(u"any_map", false, false));
            index.setSpecial(x->getBool(u"special", false, false));
            index.setUnique(x->getBool(u"unique", false, false));
            TwConfigElementList keyElements;
            x->getChildren(keyElements, u"field", false);
            for (const TwConfigElementPtr& k : keyElements) {
                TwString key;
                k->getAttribute(key, u"name", true);
                index.addField(key);
                if (index.isSpecial())
                    continue;
                auto found = schema->fields().find(key);
                if (found == schema->fields().end())
                    managerError(2, u"index entry references an undefined field: " + key);
                if (!found->second.isShredded())
                    managerError(2, u"index entry references an unshredded field: " + key);
            }
            schema->addIndex(index);
        }

        schema->setShredded(anyShredded || element->getBool(u"shred", false, false));
        schema->setSubrecord(!schema->getType().isA(kObjectBase));
        addSchema(std::move(schema));
    }

    if (!findSchema(kObjectBase)) {
        auto base = std::make_unique<TwRecordSchema>();
        base->setType(kObjectBase);
        base->setShredded(true);
        addSchema(std::move(base));
    }
    check();
}

void TwRecordSchemaManager::check() const {
    for (const auto& entry : m_schemas) {
        const TwRecordSchema& schema = *entry.second;
        for (const auto& f : schema.fields()) {
            const TwFieldSchema& field = f.second;
            if (field.getType() != TwFieldSchema::RECORD)
                continue;
            const TwString label = schema.getType().getTypeName() + u"." + field.getName();
            const TwObjectType& itemType = field.getSubtype();
            if (field.isMap()) {
                const TwRecordSchema* item = findSchema(itemType.getTypeName());
                if (!item)
                    managerError(6, u"schema map entry references an undefined type: " + label);
                if (item->getType().isA(kObjectBase))
                    managerError(6, u"schema map entry references an object that is not a subrecord: " + label);
            }
            if (itemType.isA(kObjectBase))
                continue;
            // Schemas of the item type's ancestors are not used for it.
            TwObjectType super = itemType;
            TwObjectType next;
            while (super.getBaseType(next)) {
                super = next;
                if (findSchema(super.getTypeName()))
                    TW_LOG_INFO(s_managerLog, "WARNING: Supertype schema was specified for a type derived from "
                                              "TwObject. The schema may not be used. Derived type is "
                                                  << itemType.getTypeName() << ". Supertype is "
                                                  << super.getTypeName() << ".");
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The built-in schema texts

namespace TwBuiltinSchemas {

// Each text is one line: the elements are separated by runs of tabs and blanks, attribute values
// are single-quoted, and the comments name the users of the columns and indexes. The lengths
// (62, 647 and 4847 characters) are those of the texts the stored databases were made with.
// No record schemas: the client cache database.
const char16_t* const EMPTY =
    u"<tw_conf>\t   <record_schemas>\t  </record_schemas>\t  </tw_conf>";

// The file-system sync database: TwFsInfo.
const char16_t* const FS_SYNC =
    u"<tw_conf>\t        <record_schemas>\t        <base_type name='TwFsInfo'/>\t"
    u"        <record_schema type='TwFsInfo'>\t"
    u"        <field name='fs_id' type='int' shred='true'/>\t"
    u"        <field name='dsid' type='path' shred='true'/>\t"
    u"        <field name='reco_chid' type='uint' shred='true' default='0'/>\t"
    u"       <index name='idx_fs_id' user='false'>\t       <field name='fs_id'/>\t       </index>\t"
    u"       <index name='idx_dsid' user='false' unique='true'>\t       <field name='dsid'/>\t"
    u"       </index>\t       <index name='idx_reco_chid' user='false'>\t"
    u"       <field name='reco_chid'/>\t       </index>\t       </record_schema>\t"
    u"       </record_schemas>\t       </tw_conf>";

// The local volume database.
const char16_t* const LOCAL_VOLUME =
    u"<tw_conf>\t      <record_schemas>\t"
    u"      <base_type name='TwDatastoreObject' useBucketIndex='true'/>\t"
    u"     <record_schema type='TwDatastoreObject'>\t"
    u"     <field name='typename' type='string' shred='true'/>\t"
    u"     <field name='ch' type='int' shred='true'/>\t"
    u"     <field name='clch' type='int' shred='true' default='0'/>\t"
    u"     <field name='d' type='bool' shred='true'/>\t"
    u"     <field name='fs' type='bool' shred='true' default='false'/>\t"
    u"     <!-- TwDiffSyncManager Query -->\t"
    u"     <field name='vm' type='map' shred='true' realtype='TwRefVectorMembership'/>\t"
    u"     <field name='f' type='uint' shred='true' default='15'/>\t"
    u"     <!-- default=0xf volumeSync -->\t     <!-- global chid indexes -->\t"
    u"     <index name='idx_clch' user='false'>\t     <field name='clch'/>\t     </index>\t"
    u"     <!-- user scoped chid index, for sync -->\t     <index name='idx_user_ch' user='true'>\t"
    u"     <field name='ch'/>\t     </index>\t     <!-- no need -->\t"
    u"     <!-- user scoped type indexes -->\t     <index name='idx_b_d_tn' user='true'>\t"
    u"     <field name='d'/>\t     <field name='typename'/>\t     </index>\t"
    u"     <!-- user scoped sync query indexes -->\t     <index name='idx_b_fs_f' user='true'>\t"
    u"     <field name='fs'/>\t     <field name='f'/>\t     <!-- do not this one -->\t     </index>\t"
    u"     </record_schema>\t     <record_schema type='TwRefVectorMembership'>\t"
    u"     <field name='vn' type='string' shred='true'/>\t"
    u"     <field name='vp' type='path' shred='true'/>\t"
    u"     <field name='orphan' type='bool' shred='true' default='false'/>\t"
    u"     <field name='rm' type='bool' shred='true' default='false'/>\t"
    u"     <index name='idx_b_rm_orph' any_map='false'>\t     <field name='rm'/>\t"
    u"     <field name='orphan'/>\t     </index>\t     <!-- fs-roots -->\t"
    u"     <index name='idx_b_vp_vn_rm' any_map='true'>\t     <field name='vp'/>\t"
    u"     <field name='vn'/>\t     <field name='rm'/>\t     </index>\t"
    u"     <!-- QTwGraveyardQuery -->\t     <index name='idx_b_vn_rm' any_map='true'>\t"
    u"     <field name='vn'/>\t     </index>\t     </record_schema>\t"
    u"     <record_schema type='TwFileInfo'>\t"
    u"     <field name='present_on_server' type='bool' shred='true'/>\t"
    u"     <field name='have_local_copy' type='bool' shred='true' default='false'/>\t"
    u"     <field name='download_requested' type='bool' shred='true' default='false'/>\t"
    u"     <field name='res_dl_requested' type='bool' shred='true' default='false'/>\t"
    u"     <!-- TwFileCacheManager::triggerResumableDownloads -->\t"
    u"     <field name='locked_by_user' type='bool' shred='true' default='false'/>\t"
    u"     <!-- TwSyncStatusManager::start -->\t"
    u"     <field name='source_dsid' type='path' shred='true'/>\t"
    u"     <!-- TwFileGroup::createDownloadVersionTestOp -->\t"
    u"     <index name='idx_ps_lc_dl' user='false' any_map='true'>\t"
    u"     <field name='present_on_server'/>\t     <field name='have_local_copy'/>\t"
    u"     <field name='download_requested'/>\t     </index>\t"
    u"     <!-- TwFileGroup::createCacheTestOp -->\t"
    u"     <index name='idx_lc' user='false' any_map='true'>\t"
    u"     <field name='have_local_copy'/>\t     </index>\t"
    u"     <!-- TwFileGroup::createCacheTestOp -->\t"
    u"     <index name='idx_dl' user='false' any_map='true'>\t"
    u"     <field name='download_requested'/>\t     </index>\t"
    u"     <!-- TwFileGroup::createUploadVersionTestOp -->\t"
    u"     <index name='idx_ps_lc_src' user='false' any_map='true'>\t"
    u"     <field name='present_on_server'/>\t     <field name='have_local_copy'/>\t"
    u"     <field name='source_dsid'/>\t     </index>\t"
    u"     <index name='idx_b_ps_lc_src' any_map='true'>\t     <field name='present_on_server'/>\t"
    u"     <field name='have_local_copy'/>\t     <field name='source_dsid'/>\t     </index>\t"
    u"     <index name='idx_res_dl_requested' user='false' any_map='true'>\t"
    u"     <field name='res_dl_requested'/>\t     </index>\t"
    u"     <index name='idx_locked_by_user' user='false' any_map='true'>\t"
    u"     <field name='locked_by_user'/>\t     </index>\t     </record_schema>\t"
    u"     <record_schema type='TwFileGroup.TwDatastoreObject'>\t"
    u"     <field name='global_map' type='map' shred='true' realtype='TwFileInfo'/>\t"
    u"     <field name='local_map' type='map' shred='true' realtype='TwFileInfo'/>\t"
    u"     <field name='over_quota' type='bool' shred='true' default='false'/>\t"
    u"     <field name='shrf_over_quota' type='bool' shred='true' default='false'/>\t"
    u"     <field name='mon_tmp' type='bool' shred='true' default='false'/>\t"
    u"     <!-- TwClientFileQuotaManager::retry -->\t     <index name='idx_b_over_quota'>\t"
    u"     <field name='over_quota'/>\t     </index>\t     <!-- fs-tempmon -->\t"
    u"     <index name='idx_b_mon_tmp'>\t     <field name='mon_tmp'/>\t     </index>\t"
    u"     <!-- ClientFileQuota-share -->\t     <index name='idx_shrf_over_quota' user='false'>\t"
    u"     <field name='shrf_over_quota'/>\t     </index>\t     </record_schema>\t"
    u"     <record_schema type='TwCollection.TwDatastoreObject'>\t"
    u"     <field name='permset_map' type='map' shred='true' realtype='TwPermissionsSet'/>\t"
    u"     </record_schema>\t     <record_schema type='TwPermissionsSet' shred='true'/>\t"
    u"     </record_schemas>\t     </tw_conf>";

}  // namespace TwBuiltinSchemas
