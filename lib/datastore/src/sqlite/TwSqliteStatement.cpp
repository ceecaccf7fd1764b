#include "TwSqliteStatement.h"

#include "TwDsId.h"

const char* const TwSqliteStatement::GET_FS_INFO_SQL =
    "SELECT /* getFsInfo */ data FROM 'TwBase', 'TwFsInfo' WHERE 'TwBase'.'id' = 'TwFsInfo'.'id' AND  "
    "('TwFsInfo'.'dsid' = ?1);";
const char* const TwSqliteStatement::QUOTA_POOL_SQL =
    "SELECT /* quotapool */ data FROM 'TwBase', 'TwDatastoreObject' WHERE 'TwBase'.'id' = "
    "'TwDatastoreObject'.'id'  AND ('TwDatastoreObject'.'bucket_id' = ?1) AND "
    "('TwDatastoreObject'.'typename' LIKE 'TwCollection.TwQuotaPool.%') AND ('TwDatastoreObject'.'d' = 0);";
const char* const TwSqliteStatement::ROOT_FOLDERS_SQL =
    "SELECT /* QTwRootFolderQuery */ data FROM 'TwBase', 'TwDatastoreObject' WHERE 'TwBase'.'id' = "
    "'TwDatastoreObject'.'id'  AND ('TwDatastoreObject'.'bucket_id' = ?1) AND "
    "('TwDatastoreObject'.'typename' LIKE 'TwCollection.TwFolder.TwRootFolder.%') AND "
    "('TwDatastoreObject'.'d' = 0);";

TwSqliteStatement::TwSqliteStatement(std::string sql, const TwString& name) : m_name(name), m_sql(std::move(sql)) {}

TwSqliteStatement::TwSqliteStatement(const TwString& sql, const TwString& name) : m_name(name), m_sql(toUtf8(sql)) {}

TwSqliteStatement::~TwSqliteStatement() = default;

TwSqliteStatement TwSqliteStatement::getFsInfo(const TwDsId& dsid) {
    TwSqliteStatement s(std::string(GET_FS_INFO_SQL), u"getFsInfo");
    s.m_prepared = GET_FS_INFO;
    s.m_textParameter = toUtf8(dsid.getText());
    return s;
}

TwSqliteStatement TwSqliteStatement::quotaPool(int64_t bucketId) {
    TwSqliteStatement s(std::string(QUOTA_POOL_SQL), u"quotapool");
    s.m_prepared = QUOTA_POOL;
    s.m_numberParameter = bucketId;
    return s;
}

TwSqliteStatement TwSqliteStatement::rootFolders(int64_t bucketId) {
    TwSqliteStatement s(std::string(ROOT_FOLDERS_SQL), u"QTwRootFolderQuery");
    s.m_prepared = ROOT_FOLDERS;
    s.m_numberParameter = bucketId;
    return s;
}

TwSqliteWriteStatement::TwSqliteWriteStatement(Kind kind, const TwString& table, std::vector<std::string> values,
                                               std::string sql)
    : TwSqliteStatement(std::move(sql), TwString()), m_kind(kind), m_table(table), m_values(std::move(values)) {}

TwSqliteWriteStatement::TwSqliteWriteStatement(Kind kind, const TwString& table, const std::vector<std::string>& values,
                                               const TwString& sql)
    : TwSqliteStatement(sql, TwString()), m_kind(kind), m_table(table), m_values(values) {}

TwSqliteWriteStatement::TwSqliteWriteStatement(Kind kind, const TwString& table, int64_t rowId, std::string sql)
    : TwSqliteStatement(std::move(sql), TwString()), m_kind(kind), m_table(table), m_rowId(rowId) {}

TwSqliteWriteStatement::TwSqliteWriteStatement(Kind kind, const TwString& table, int64_t rowId, const TwString& sql)
    : TwSqliteStatement(sql, TwString()), m_kind(kind), m_table(table), m_rowId(rowId) {}

TwSqliteWriteStatement::~TwSqliteWriteStatement() = default;

TwSqliteWriteStatement TwSqliteWriteStatement::replaceOf(const TwString& table, std::string columns,
                                                         std::vector<std::string> values) {
    TwSqliteWriteStatement statement(REPLACE, table, std::move(values), std::string());
    statement.m_columns = std::move(columns);
    statement.m_lazyText = true;
    return statement;
}

const std::string& TwSqliteWriteStatement::getSql() const {
    if (!m_lazyText)
        return TwSqliteStatement::getSql();
    if (m_lazySql.empty()) {
        size_t length = 32 + m_table.size() + m_columns.size();
        for (const std::string& value : m_values)
            length += value.size() + 2;
        std::string sql;
        sql.reserve(length);
        sql += "REPLACE INTO `";
        sql += toUtf8(m_table);
        sql += "` (";
        sql += m_columns;
        sql += ") VALUES (";
        for (size_t i = 0; i < m_values.size(); ++i) {
            if (i)
                sql += ", ";
            sql += m_values[i];
        }
        sql += ");";
        m_lazySql = std::move(sql);
    }
    return m_lazySql;
}

void TwSqliteWriteStatement::narrowToColumns(std::vector<size_t> changed) {
    m_kind = UPDATE;
    m_changed = std::move(changed);
}

TwSqliteDbListener::~TwSqliteDbListener() = default;
