#include "TwSqliteInsertGenerator.h"

#include <sstream>

#include "TwDsId.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordSchema.h"
#include "TwSqliteDeleteGenerator.h"
#include "TwSqliteQueryGenerator.h"
#include "TwSqliteStatement.h"
#include "TwValue.h"
#include "TwXmlSchema.h"

TW_LOG_CATEGORY(s_log, "datastore.sqlite.insert");

namespace {

std::string typePathOf(const TwObjectType& type) {
    std::ostringstream os;
    type.printTypePath(os);
    return os.str();
}

// The sub-record in a field; false (and an empty record) when the field holds none.
bool subRecord(const TwRecord& record, const std::string& name, TwRecord& out) {
    out = TwRecord();
    const TwRecordField field = record.findField(name.c_str());
    if (!field.isValid() || field.valueType() != TwValue::TYPE_RECORD)
        return false;
    return field.getRecord(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row builder

void TwSqliteInsertRow::addColumn(const std::string& column) {
    if (!m_firstColumn)
        m_columns += ", ";
    m_firstColumn = false;
    m_columns += column;
}

void TwSqliteInsertRow::addValue(const std::string& column, const std::string& value) {
    addColumn(column);
    if (!m_firstValue)
        m_values += ", ";
    m_firstValue = false;
    m_values += value;
    m_bind.push_back(value);
}

void TwSqliteInsertRow::addIntValue(uint64_t value) {
    if (!m_firstValue)
        m_values += ", ";
    m_firstValue = false;
    const std::string digits = std::to_string(value);
    m_values += digits;
    m_bind.push_back(digits);
}

// ---------------------------------------------------------------------------------------------
// Generator

TwSqliteInsertGenerator::TwSqliteInsertGenerator(std::shared_ptr<const TwXmlSchemaData> schemas)
    : m_data(std::move(schemas)) {}

void TwSqliteInsertGenerator::generate(int64_t id, const TwDsId& path, const TwRecord& record,
                                       const TwRecord* previous, std::vector<TwSqliteWriteStatement>& out) {
    TwObjectType type = record.getObjectType();
    TW_LOG_DEBUG1(s_log, "insert, fullname = " << type.getTypePathText());
    std::string log;
    for (;;) {
        if (generateType(log, out, record, previous, type, path, id, std::string(), std::string()) != 0) {
            TW_LOG_ERROR(s_log, "sqlite InsertGen failed for " << typePathOf(type));
            TW_THROW(s_log, TwSqliteException(0, u"Sqlite insert generateType failed "));
        }
        TwObjectType parent;
        if (!type.getBaseType(parent))
            break;
        type = parent;
    }
    TW_LOG_DEBUG1(s_log, "insert sql = " << log);
}

int TwSqliteInsertGenerator::generateType(std::string& log, std::vector<TwSqliteWriteStatement>& out,
                                          const TwRecord& record, const TwRecord* previous, const TwObjectType& type,
                                          const TwDsId& path, int64_t id, const std::string& context,
                                          const std::string& name) {
    if (!record.getObjectType().isA(type.getTypeName())) {
        TW_LOG_ERROR(s_log, "inserted record is the wrong type");
        return 4;
    }
    const TwRecordSchema* schema = m_data->getSchema(type.getTypeName());
    if (!schema || !schema->isShredded())
        return 0;

    TwSqliteInsertRow row;
    try {
        row.addColumn("id");
        row.addIntValue(static_cast<uint64_t>(id));
        if (m_data->useBucketIndex())
            addBucketId(row, path);
        if (schema->isSubrecord())
            addFieldNameContext(row, context, name);
        if (type.getTypeName() == m_data->getBaseType() && schema->fields().count(u"typename"))
            addTypeName(row, record);
        addShreddedFields(row, record, *schema);
    } catch (const TwSqliteException& e) {
        TW_LOG_ERROR(s_log, "could not generate insert sqlite query for object " << path.getText() << ": "
                                                                                 << e.getMessage());
        return 4;
    }

    const std::string table = toUtf8(type.getTypeName());
    const std::string sql = "REPLACE INTO `" + table + "` (" + row.columns() + ") VALUES (" + row.values() + ");";
    log += sql;
    out.emplace_back(TwSqliteWriteStatement::REPLACE, type.getTypeName(), row.bindValues(), sql);

    for (const auto& entry : schema->fields()) {
        const TwFieldSchema& field = entry.second;
        if (!field.isShredded() || field.getType() != TwFieldSchema::RECORD)
            continue;
        const int status = addSubObject(log, out, record, previous, field, path, id, context, name);
        if (status != 0)
            return status;
    }
    return 0;
}

int TwSqliteInsertGenerator::addSubObject(std::string& log, std::vector<TwSqliteWriteStatement>& out,
                                          const TwRecord& record, const TwRecord* previous,
                                          const TwFieldSchema& field, const TwDsId& path, int64_t id,
                                          const std::string& context, const std::string& name) {
    const std::string subContext = name.empty() ? context : context + name + ".";
    if (field.isMap())
        return addMapSubObject(log, out, record, previous, field, path, id, subContext);
    return addSimpleSubObject(log, out, record, previous, field, path, id, subContext);
}

int TwSqliteInsertGenerator::addMapSubObject(std::string& log, std::vector<TwSqliteWriteStatement>& out,
                                             const TwRecord& record, const TwRecord* previous,
                                             const TwFieldSchema& field, const TwDsId& path, int64_t id,
                                             const std::string& subContext) {
    const std::string fieldName = toUtf8(field.getName());
    const TwObjectType& subtype = field.getSubtype();
    TW_LOG_DEBUG2(s_log, "addMapSubObject for " << typePathOf(subtype) << " cstrSubFieldContext " << subContext
                                                << "cstrSubFieldName " << fieldName);
    TwRecord mapNew;
    if (!subRecord(record, fieldName, mapNew)) {
        TW_LOG_DEBUG2(s_log, "addMapSubObject Empty Map for cstrSubFieldName " << fieldName);
        if (!previous)
            return 0;
        mapNew = TwRecord();
    }
    const std::string entryContext = subContext + fieldName + ".";
    TW_LOG_DEBUG2(s_log, "addMapSubObject After " << typePathOf(subtype) << "subfieldCtxt " << entryContext);

    TwRecord mapOld;
    const bool haveOld = previous && subRecord(*previous, fieldName, mapOld);
    if (haveOld) {
        TW_LOG_DEBUG2(s_log, "mapNew: " << mapNew << " mapOrig: " << mapOld);
        TwSqliteDeleteGenerator deleter(m_data);
        for (auto it = mapOld.begin(); it.hasMore(); ++it) {
            const TwRecordField& old = it.current();
            if (old.valueType() != TwValue::TYPE_RECORD)
                continue;
            const std::string key = old.name();
            TwRecord kept;
            if (subRecord(mapNew, key, kept))
                continue;
            TW_LOG_DEBUG2(s_log, "deleting row for pruned or nulled map entry for record at " << path.getText()
                                                                                              << " with key " << key);
            const int status = deleter.sqlDeleteType(log, out, subtype, path, entryContext, key, id);
            if (status != 0) {
                TW_LOG_ERROR(s_log, "failed to delete row for pruned map entry for record at "
                                        << path.getText() << " with key " << key);
                return status;
            }
        }
    }

    for (auto it = mapNew.begin(); it.hasMore(); ++it) {
        const TwRecordField& item = it.current();
        const std::string key = item.name();
        TwRecord entry;
        if (item.valueType() != TwValue::TYPE_RECORD || !item.getRecord(entry)) {
            TW_LOG_INFO(s_log, "not generating insert SQL for null'd field at " << key);
            continue;
        }
        TwRecord entryOld;
        const bool haveEntryOld = haveOld && subRecord(mapOld, key, entryOld);
        TW_LOG_DEBUG2(s_log, "Insert for may item for " << typePathOf(subtype) << " ctxt=" << entryContext
                                                        << " field=" << key);
        const int status = generateType(log, out, entry, haveEntryOld ? &entryOld : nullptr, subtype, path, id,
                                        entryContext, key);
        if (status != 0)
            return status;
    }
    return 0;
}

int TwSqliteInsertGenerator::addSimpleSubObject(std::string& log, std::vector<TwSqliteWriteStatement>& out,
                                                const TwRecord& record, const TwRecord* previous,
                                                const TwFieldSchema& field, const TwDsId& path, int64_t id,
                                                const std::string& subContext) {
    const std::string fieldName = toUtf8(field.getName());
    const TwObjectType& subtype = field.getSubtype();
    TW_LOG_DEBUG2(s_log, "addSimpleSubObject for " << typePathOf(subtype));
    TwRecord sub;
    if (!subRecord(record, fieldName, sub)) {
        TwSqliteDeleteGenerator deleter(m_data);
        return deleter.sqlDeleteType(log, out, subtype, path, subContext, fieldName, id);
    }
    TwRecord subOld;
    bool haveOld = false;
    if (previous) {
        haveOld = subRecord(*previous, fieldName, subOld);
        if (!haveOld)
            TW_LOG_INFO(s_log, "subOrig is null at field " << fieldName << " for type " << typePathOf(subtype));
    }
    return generateType(log, out, sub, haveOld ? &subOld : nullptr, subtype, path, id, subContext, fieldName);
}

void TwSqliteInsertGenerator::addBucketId(TwSqliteInsertRow& row, const TwDsId& path) const {
    // 32 bits written unsigned: a dsid without a bucket (-1) gives 4294967295.
    const uint32_t bucket = static_cast<uint32_t>(path.getBucketId());
    row.addValue("bucket_id", std::to_string(bucket));
}

void TwSqliteInsertGenerator::addFieldNameContext(TwSqliteInsertRow& row, const std::string& context,
                                                  const std::string& name) const {
    TW_LOG_DEBUG2(s_log, "addFieldNameContext field_context = " << context << "field_name = " << name);
    row.addValue("field_context", context);
    row.addValue("field_name", name);
}

void TwSqliteInsertGenerator::addTypeName(TwSqliteInsertRow& row, const TwRecord& record) const {
    const std::vector<TwString>& names = record.getObjectType().getComponents();
    TwString text;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        if (*it != m_data->getBaseType() && *it != u"TwObject")
            text += *it + u".";
    row.addValue("typename", toUtf8(text));
}

void TwSqliteInsertGenerator::addShreddedFields(TwSqliteInsertRow& row, const TwRecord& record,
                                                const TwRecordSchema& schema) const {
    for (const auto& entry : schema.fields()) {
        const TwFieldSchema& field = entry.second;
        if (!field.isShredded() || field.getType() == TwFieldSchema::RECORD || field.getName() == u"typename")
            continue;
        row.addValue(toUtf8(field.getName()), getFieldValue(record, field));
    }
}

std::string TwSqliteInsertGenerator::getFieldValue(const TwRecord& record, const TwFieldSchema& field) const {
    TwValue value;
    if (record.get(toUtf8(field.getName()).c_str(), value) != 0) {
        if (field.getDefault().empty())
            return "NULL";
        return getDefaultValue(field);
    }
    if (value.getType() != field.getType()) {
        TW_LOG_ERROR(s_log, "type of field " << field.getName() << " in record does not match the type specified in schema");
        TW_THROW(s_log, TwSqliteException(0, u"Field type in record does not match type specified in schema"));
    }
    return getStringValue(value, field);
}

std::string TwSqliteInsertGenerator::getStringValue(const TwValue& value, const TwFieldSchema& field) const {
    switch (field.getType()) {
    case TwFieldSchema::INT: {
        int64_t v = 0;
        value.getInt64(v);
        return std::to_string(v);
    }
    case TwFieldSchema::UINT: {
        uint64_t v = 0;
        value.getUInt64(v);
        return std::to_string(v);
    }
    case TwFieldSchema::BOOL: {
        bool v = false;
        value.getBool(v);
        return v ? "1" : "0";
    }
    case TwFieldSchema::STRING: {
        std::string text;
        value.getString(text);
        return TwSqliteQueryGenerator::escapeSqlString(text);
    }
    case TwFieldSchema::PATH: {
        TwPath p;
        value.getPath(p);
        return toUtf8(p.getText());
    }
    default:
        TW_LOG_ERROR(s_log, "Cannot get string value for unknown item type " << int(field.getType()));
        TW_THROW(s_log, TwSqliteException(0, u"Cannot get string value for unknown item type "));
    }
}

std::string TwSqliteInsertGenerator::getDefaultValue(const TwFieldSchema& field) const {
    const std::string text = toUtf8(field.getDefault());
    switch (field.getType()) {
    case TwFieldSchema::INT:
    case TwFieldSchema::UINT:
    case TwFieldSchema::PATH:
        return text;
    case TwFieldSchema::BOOL:
        return text == "true" ? "1" : "0";
    case TwFieldSchema::STRING:
        return TwSqliteQueryGenerator::escapeSqlString(text);
    default:
        TW_LOG_ERROR(s_log, "Cannot get default value for unknown item type: " << int(field.getType()));
        TW_THROW(s_log, TwSqliteException(0, u"Cannot get default value for unknown item type"));
    }
}
