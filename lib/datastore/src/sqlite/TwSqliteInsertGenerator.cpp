#include "TwSqliteInsertGenerator.h"

#include <sstream>

#include "TwByteSpan.h"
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
    const TwRecordField field = record.findField(name.c_str());
    if (field.isValid() && field.valueType() == TwValue::TYPE_RECORD && field.getRecord(out))
        return true;
    out = TwRecord(TwRecord::noStorage);
    return false;
}

// Names of the schemas are ASCII: copied unit by unit without the general conversion.
std::string utf8Of(const TwString& text) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 0x80)
            return toUtf8(text);
        out[i] = static_cast<char>(text[i]);
    }
    return out;
}

const TwString kTypeNameField = u"typename";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row builder

void TwSqliteInsertRow::reserve(size_t columns) {
    if (m_withText)
        m_columns.reserve(columns * 12);
    m_bind.reserve(columns);
}

void TwSqliteInsertRow::addColumn(const std::string& column) {
    if (!m_withText)
        return;
    if (!m_firstColumn)
        m_columns += ", ";
    m_firstColumn = false;
    m_columns += column;
}

void TwSqliteInsertRow::addValue(const std::string& column, std::string value) {
    addColumn(column);
    m_bind.push_back(std::move(value));
}

void TwSqliteInsertRow::addIntValue(uint64_t value) {
    m_bind.push_back(std::to_string(value));
}

// ---------------------------------------------------------------------------------------------
// Generator

TwSqliteInsertGenerator::TwSqliteInsertGenerator(std::shared_ptr<const TwXmlSchemaData> schemas)
    : m_data(std::move(schemas)) {}

void TwSqliteInsertGenerator::generate(int64_t id, const TwDsId& path, const TwRecord& record,
                                       const TwRecord* previous, std::vector<TwSqliteWriteStatement>& out) {
    TwObjectType type = record.getObjectType();
    TW_LOG_DEBUG1(s_log, "insert, fullname = " << type.getTypePathText());
    // The statements' text is gathered for the debug line only.
    m_traceSql = s_log->isEnabled(TW_LEVEL_DEBUG1);
    std::string log;
    if (m_traceSql)
        log.reserve(1024);
    if (out.empty())
        out.reserve(4);  // most records make a few rows; more are moved, not copied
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

void TwSqliteInsertGenerator::generateValues(int64_t id, const TwDsId& path, const TwRecord& record,
                                             std::vector<TwSqliteWriteStatement>& out) {
    struct Restore {
        bool& flag;
        ~Restore() { flag = false; }
    } restore{m_valuesOnly};
    // Traced, the rows are made whole so that the trace shows their texts.
    m_valuesOnly = !s_log->isEnabled(TW_LEVEL_DEBUG1);
    generate(id, path, record, nullptr, out);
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

    // The statement makes a row's SQL text when the trace or a log line asks for it.
    TwSqliteInsertRow row(!m_valuesOnly);
    row.reserve(schema->fields().size() + 4);
    try {
        row.addColumn("id");
        row.addIntValue(static_cast<uint64_t>(id));
        if (m_data->useBucketIndex())
            addBucketId(row, path);
        if (schema->isSubrecord())
            addFieldNameContext(row, context, name);
        static const TwString kTypeName = u"typename";
        if (type.getTypeName() == m_data->getBaseType() && schema->fields().count(kTypeName))
            addTypeName(row, record);
        addShreddedFields(row, record, *schema);
    } catch (const TwSqliteException& e) {
        TW_LOG_ERROR(s_log, "could not generate insert sqlite query for object " << path.getText() << ": "
                                                                                 << e.getMessage());
        return 4;
    }

    if (m_valuesOnly) {
        out.emplace_back(TwSqliteWriteStatement::REPLACE, type.getTypeName(), row.takeBindValues(), std::string());
    } else {
        out.push_back(TwSqliteWriteStatement::replaceOf(type.getTypeName(), row.takeColumns(), row.takeBindValues()));
        if (m_traceSql)
            log += out.back().getSql();
    }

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
    const std::string& fieldName = field.getUtf8Name();
    const TwObjectType& subtype = field.getSubtype();
    TW_LOG_DEBUG2(s_log, "addMapSubObject for " << typePathOf(subtype) << " cstrSubFieldContext " << subContext
                                                << "cstrSubFieldName " << fieldName);
    TwRecord mapNew(TwRecord::noStorage);
    if (!subRecord(record, fieldName, mapNew)) {
        TW_LOG_DEBUG2(s_log, "addMapSubObject Empty Map for cstrSubFieldName " << fieldName);
        if (!previous)
            return 0;
    }
    const std::string entryContext = subContext + fieldName + ".";
    TW_LOG_DEBUG2(s_log, "addMapSubObject After " << typePathOf(subtype) << "subfieldCtxt " << entryContext);

    TwRecord mapOld(TwRecord::noStorage);
    const bool haveOld = previous && subRecord(*previous, fieldName, mapOld);
    if (haveOld) {
        TW_LOG_DEBUG2(s_log, "mapNew: " << mapNew << " mapOrig: " << mapOld);
        TwSqliteDeleteGenerator deleter(m_data);
        for (auto it = mapOld.begin(); it.hasMore(); ++it) {
            const TwRecordField& old = it.current();
            if (old.valueType() != TwValue::TYPE_RECORD)
                continue;
            const std::string key = old.name();
            TwRecord kept(TwRecord::noStorage);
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

    if (!mapNew.hasStorage())
        return 0;
    for (auto it = mapNew.begin(); it.hasMore(); ++it) {
        const TwRecordField& item = it.current();
        const std::string key = item.name();
        TwRecord entry(TwRecord::noStorage);
        if (item.valueType() != TwValue::TYPE_RECORD || !item.getRecord(entry)) {
            TW_LOG_INFO(s_log, "not generating insert SQL for null'd field at " << key);
            continue;
        }
        TwRecord entryOld(TwRecord::noStorage);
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
    const std::string& fieldName = field.getUtf8Name();
    const TwObjectType& subtype = field.getSubtype();
    TW_LOG_DEBUG2(s_log, "addSimpleSubObject for " << typePathOf(subtype));
    TwRecord sub(TwRecord::noStorage);
    if (!subRecord(record, fieldName, sub)) {
        TwSqliteDeleteGenerator deleter(m_data);
        return deleter.sqlDeleteType(log, out, subtype, path, subContext, fieldName, id);
    }
    TwRecord subOld(TwRecord::noStorage);
    bool haveOld = false;
    if (previous) {
        haveOld = subRecord(*previous, fieldName, subOld);
        if (!haveOld)
            TW_LOG_INFO(s_log, "subOrig is null at field " << fieldName << " for type " << typePathOf(subtype));
    }
    return generateType(log, out, sub, haveOld ? &subOld : nullptr, subtype, path, id, subContext, fieldName);
}

void TwSqliteInsertGenerator::addBucketId(TwSqliteInsertRow& row, const TwDsId& path) const {
    // 32 bits written unsigned: a dsid without a bucket (-1) gives 4294967295. Parsed once for
    // all rows of the path.
    if (m_bucketPath != path.getText()) {
        m_bucketPath = path.getText();
        m_bucketText = std::to_string(static_cast<uint32_t>(path.getBucketId()));
    }
    row.addValue("bucket_id", m_bucketText);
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
        if (!field.isShredded() || field.getType() == TwFieldSchema::RECORD || field.getName() == kTypeNameField)
            continue;
        const std::string& name = field.getUtf8Name();
        row.addValue(name, fieldValue(record, field, name));
    }
}

std::string TwSqliteInsertGenerator::getFieldValue(const TwRecord& record, const TwFieldSchema& field) const {
    return fieldValue(record, field, field.getUtf8Name());
}

std::string TwSqliteInsertGenerator::fieldValue(const TwRecord& record, const TwFieldSchema& field,
                                                const std::string& name) const {
    TwValue value;
    if (record.get(name.c_str(), value) != 0) {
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
        // The stored payload is the normalised text in UTF-8 and a zero byte.
        TwByteSpan bytes;
        value.getBinary(bytes);
        std::string text(reinterpret_cast<const char*>(bytes.data), bytes.length);
        const size_t end = text.find('\0');
        return end == std::string::npos ? text : text.substr(0, end);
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
