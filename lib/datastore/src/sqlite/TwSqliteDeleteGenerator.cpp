#include "TwSqliteDeleteGenerator.h"

#include <sstream>

#include "TwDsId.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordSchema.h"
#include "TwSqliteStatement.h"
#include "TwXmlSchema.h"

TW_LOG_CATEGORY(s_log, "datastore.sqlite.deleteGenerator");

namespace {

const char16_t* const kBaseTable = u"TwBase";

// A string literal: the text between single quotes, each quote inside doubled.
std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

std::string typePathOf(const TwObjectType& type) {
    std::ostringstream os;
    type.printTypePath(os);
    return os.str();
}

void deleteBaseRow(std::string& log, std::vector<TwSqliteWriteStatement>& out, int64_t id) {
    const std::string sql = "DELETE FROM `TwBase` WHERE id = " + std::to_string(static_cast<uint64_t>(id)) + ";";
    log += sql;
    out.emplace_back(TwSqliteWriteStatement::DELETE, kBaseTable, id, sql);
}

}  // namespace

TwSqliteDeleteGenerator::TwSqliteDeleteGenerator(std::shared_ptr<const TwXmlSchemaData> schemas)
    : m_data(std::move(schemas)) {}

TwSqliteStatement& TwSqliteDeleteGenerator::generate(TwSqliteStatement& statement, const TwDsId& path,
                                                     const TwRecord& record, int64_t id,
                                                     std::vector<TwSqliteWriteStatement>& out) {
    TwObjectType type = record.getObjectType();
    TW_LOG_DEBUG1(s_log, "Delete, fullname = " << type.getTypePathText());
    std::string log;
    for (;;) {
        if (sqlDeleteType(log, out, type, path, std::string(), std::string(), id) != 0) {
            TW_LOG_ERROR(s_log, "sqlDeleteType failed");
            TW_THROW(s_log, TwSqliteException(0, u"TwSqliteDeleteGenerator failed"));
        }
        TW_LOG_DEBUG1(s_log, "del generate = " << log);
        TwObjectType parent;
        if (!type.getBaseType(parent))
            break;
        type = parent;
    }
    statement.setName(TwString());
    statement.setSql(log);
    return statement;
}

int TwSqliteDeleteGenerator::sqlDeleteType(std::string& log, std::vector<TwSqliteWriteStatement>& out,
                                           const TwObjectType& type, const TwDsId& path, const std::string& context,
                                           const std::string& name, int64_t id) {
    const TwString& typeName = type.getTypeName();
    // File cache records have no tables of their own; their TwBase row goes by id (0 too).
    if (typeName == u"TwFileCacheRecord") {
        deleteBaseRow(log, out, id);
        return 0;
    }
    const TwRecordSchema* schema = m_data->getSchema(typeName);
    if (!schema || !schema->isShredded())
        return 0;
    if (id == 0) {
        TW_LOG_ERROR(s_log, "iRecordId can not be 0, mutiple table delete is not suported by sqlite "
                                << typePathOf(type));
        return 4;
    }

    const std::string table = toUtf8(typeName);
    std::string sql = "DELETE FROM `" + table + "` WHERE id = " + std::to_string(static_cast<uint64_t>(id));
    bool conditions = false;
    if (!name.empty()) {
        sql += " AND field_context = " + literal(context) + " AND field_name = " + literal(name);
        conditions = true;
    } else if (!context.empty()) {
        sql += " AND field_context = " + literal(context);
        conditions = true;
    }
    sql += ";";
    log += sql;
    out.emplace_back(TwSqliteWriteStatement::DELETE, typeName, conditions ? int64_t(-1) : id, sql);

    std::vector<TwString> visited;
    for (const auto& entry : schema->fields()) {
        const TwFieldSchema& field = entry.second;
        if (!field.isShredded() || field.getType() != TwFieldSchema::RECORD)
            continue;
        const TwObjectType& subtype = field.getSubtype();
        bool seen = false;
        for (const TwString& v : visited)
            seen = seen || v == subtype.getTypePathText();
        if (seen)
            continue;
        visited.push_back(subtype.getTypePathText());
        std::string subContext = context;
        std::string subName;
        if (!name.empty()) {
            subContext += name + ".";
            if (field.isMap())
                subContext += toUtf8(field.getName()) + ".";
            else
                subName = toUtf8(field.getName());
        }
        const int status = sqlDeleteType(log, out, subtype, path, subContext, subName, id);
        if (status != 0)
            return status;
    }

    if (typeName == m_data->getBaseType())
        deleteBaseRow(log, out, id);
    return 0;
}
