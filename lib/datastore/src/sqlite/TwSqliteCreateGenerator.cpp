#include "TwSqliteCreateGenerator.h"

#include <vector>

#include "TwException.h"
#include "TwLog.h"
#include "TwRecordSchema.h"
#include "TwSqliteStatement.h"
#include "TwXmlSchema.h"

TW_LOG_CATEGORY(s_log, "datastore.sqlite.createGenerator");

TwSqliteCreateGenerator::TwSqliteCreateGenerator(std::shared_ptr<const TwXmlSchemaData> schemas)
    : m_data(std::move(schemas)) {}

TwSqliteStatement& TwSqliteCreateGenerator::generate(TwSqliteStatement& statement) {
    TwString text = u"CREATE TABLE IF NOT EXISTS TwBase ("
                    u"id INTEGER PRIMARY KEY AUTOINCREMENT,"
                    u"p TEXT NOT NULL,"
                    u"data BLOB NOT NULL);"
                    u"CREATE UNIQUE INDEX IF NOT EXISTS idx_p ON TwBase(p);";
    for (const auto& entry : *m_data->getSchemas())
        generateTypeTable(text, *entry.second);
    TW_LOG_DEBUG1(s_log, "create statement is: " << text);
    statement.setName(TwString());
    statement.setSql(toUtf8(text));
    return statement;
}

void TwSqliteCreateGenerator::generateTypeTable(TwString& text, const TwRecordSchema& schema) {
    if (!schema.isShredded())
        return;
    const TwString& table = schema.getType().getTypeName();
    const bool bucket = m_data->useBucketIndex();
    const bool sub = schema.isSubrecord();

    TwString out = u" CREATE TABLE IF NOT EXISTS " + table + u" (" + u" id INTEGER NOT NULL";
    if (bucket)
        out += u", bucket_id INTEGER";
    if (sub)
        out += u", field_context TEXT NOT NULL, field_name TEXT NOT NULL";
    for (const auto& f : schema.fields()) {
        const TwFieldSchema& item = f.second;
        if (!item.isShredded() || item.getType() == TwFieldSchema::RECORD)
            continue;
        const char16_t* sqlType = nullptr;
        switch (item.getType()) {
        case TwFieldSchema::INT:
        case TwFieldSchema::UINT:
        case TwFieldSchema::BOOL:
            sqlType = u"INTEGER";
            break;
        case TwFieldSchema::STRING:
        case TwFieldSchema::PATH:
            sqlType = u"TEXT";
            break;
        default:
            TW_LOG_ERROR(s_log, "Schema item type was not recognized for type name: " << item.getName());
            TW_THROW(s_log, TwSqliteSchemaException(0, u"Schema item type was not recognized "));
        }
        out += u", `" + item.getName() + u"` " + sqlType;
    }
    out += u", PRIMARY KEY(id";
    if (sub)
        out += u", field_context, field_name";
    out += u"));";

    bool userIndex = false;
    for (const auto& x : schema.indexes()) {
        const TwIndexSchema& index = x.second;
        if (index.isUser() && !index.isSpecial())
            userIndex = true;
        std::vector<TwString> columns;
        if (!index.isSpecial()) {
            if (index.isUser())
                columns.push_back(u"bucket_id");
            if (sub) {
                columns.push_back(u"field_context");
                if (!index.isAnyMap())
                    columns.push_back(u"field_name");
            }
        }
        for (const TwString& field : index.fields())
            columns.push_back(field);
        if (columns.empty())
            continue;
        out += index.isUnique() ? u" CREATE UNIQUE INDEX IF NOT EXISTS " : u" CREATE INDEX IF NOT EXISTS ";
        out += index.getName() + u" ON " + table + u"(";
        for (size_t i = 0; i < columns.size(); ++i)
            out += (i ? u", `" : u"`") + columns[i] + u"`";
        out += u");";
    }

    if (bucket) {
        if (sub) {
            if (!userIndex)
                out += u" CREATE INDEX IF NOT EXISTS idx_b_fc_" + table + u" ON " + table + u"(bucket_id, field_context);";
            out += u" CREATE INDEX IF NOT EXISTS idx_b_fn_fc_" + table + u" ON " + table +
                   u"(bucket_id, field_name, field_context);";
        } else if (!userIndex) {
            out += u" CREATE INDEX IF NOT EXISTS idx_b_" + table + u" ON " + table + u"(bucket_id);";
        }
    }
    text += out;
}
