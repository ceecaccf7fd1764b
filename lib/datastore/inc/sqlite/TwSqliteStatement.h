#pragma once
// The statements that the SQL generators hand to a database and the database hands to a
// connection, and the receiver of a query's rows.
//
// A TwSqliteStatement is a generated SQL text (UTF-8) with a name, the label of the query it
// came from. Three queries that run often are served by statements every connection keeps
// prepared: the sync database's lookup of a path's row by dsid, the quota pools of a bucket and
// the root folders of a bucket. Only their own builders (getFsInfo, quotaPool, rootFolders) make
// such a statement, and they carry their parameter as a value, so the connection never chooses
// a prepared statement by a name or cuts a value out of SQL text; every other statement runs
// its own text, whatever its name.
//
// A TwSqliteWriteStatement adds what a write needs: its kind (DELETE or REPLACE), the table,
// the TwBase row id a DELETE is about (-1 for none) and the values of a REPLACE in parameter
// order, each as text (integers in decimal), which the connection binds by the table's
// parameter kinds. Values are always bound, never spliced into SQL.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TwString.h"

class TwDsId;
class TwRecord;

class TwSqliteStatement {
public:
    // The prepared query a statement stands for; GENERATED runs the statement's own text.
    enum PreparedQuery : int32_t { GENERATED = 0, GET_FS_INFO = 1, QUOTA_POOL = 2, ROOT_FOLDERS = 3 };

    TwSqliteStatement() = default;
    TwSqliteStatement(std::string sql, const TwString& name);
    // The SQL as wide text, encoded to UTF-8.
    TwSqliteStatement(const TwString& sql, const TwString& name);
    TwSqliteStatement(const TwSqliteStatement&) = default;
    TwSqliteStatement& operator=(const TwSqliteStatement&) = default;
    // Moved, not copied, when the lists of a write grow or are narrowed.
    TwSqliteStatement(TwSqliteStatement&&) noexcept = default;
    TwSqliteStatement& operator=(TwSqliteStatement&&) noexcept = default;
    virtual ~TwSqliteStatement();

    virtual const std::string& getSql() const { return m_sql; }
    void setSql(const std::string& sql) { m_sql = sql; }
    const TwString& getName() const { return m_name; }
    void setName(const TwString& name) { m_name = name; }

    // The sync database's row of a path, by its dsid: the prepared "getFsInfo" query.
    static TwSqliteStatement getFsInfo(const TwDsId& dsid);
    // The live quota pools of a bucket: the prepared "quotapool" query.
    static TwSqliteStatement quotaPool(int64_t bucketId);
    // The live root folders of a bucket: the prepared "QTwRootFolderQuery" query.
    static TwSqliteStatement rootFolders(int64_t bucketId);

    PreparedQuery getPreparedQuery() const { return m_prepared; }
    // The bound value of GET_FS_INFO (the dsid's UTF-8 text).
    const std::string& getTextParameter() const { return m_textParameter; }
    // The bound value of QUOTA_POOL and ROOT_FOLDERS (the bucket id).
    int64_t getNumberParameter() const { return m_numberParameter; }

    // The texts of the three prepared queries, with their one parameter ?1.
    static const char* const GET_FS_INFO_SQL;
    static const char* const QUOTA_POOL_SQL;
    static const char* const ROOT_FOLDERS_SQL;

private:
    TwString m_name;
    std::string m_sql;
    PreparedQuery m_prepared = GENERATED;
    std::string m_textParameter;
    int64_t m_numberParameter = 0;
};

class TwSqliteWriteStatement : public TwSqliteStatement {
public:
    // UPDATE: a REPLACE of a stored row narrowed to the columns whose values changed.
    enum Kind : int32_t { DELETE = 1, REPLACE = 2, UPDATE = 3 };

    TwSqliteWriteStatement(Kind kind, const TwString& table, std::vector<std::string> values, std::string sql);
    TwSqliteWriteStatement(Kind kind, const TwString& table, const std::vector<std::string>& values,
                           const TwString& sql);
    TwSqliteWriteStatement(Kind kind, const TwString& table, int64_t rowId, std::string sql);
    TwSqliteWriteStatement(Kind kind, const TwString& table, int64_t rowId, const TwString& sql);
    // A REPLACE of the columns (their list as SQL text) with the values: its SQL text, which
    // serves the logs only, is made when first asked for.
    static TwSqliteWriteStatement replaceOf(const TwString& table, std::string columns,
                                            std::vector<std::string> values);
    TwSqliteWriteStatement(const TwSqliteWriteStatement&) = default;
    TwSqliteWriteStatement& operator=(const TwSqliteWriteStatement&) = default;
    TwSqliteWriteStatement(TwSqliteWriteStatement&&) noexcept = default;
    TwSqliteWriteStatement& operator=(TwSqliteWriteStatement&&) noexcept = default;
    ~TwSqliteWriteStatement() override;

    const std::string& getSql() const override;
    Kind getKind() const { return m_kind; }
    const TwString& getTable() const { return m_table; }
    int64_t getRowId() const { return m_rowId; }
    const std::vector<std::string>& getValues() const { return m_values; }
    // Makes a REPLACE an UPDATE of the columns at the positions (0-based, in value order), all
    // of them outside the row's key; the values stay whole.
    void narrowToColumns(std::vector<size_t> changed);
    const std::vector<size_t>& getChangedColumns() const { return m_changed; }

private:
    Kind m_kind;
    TwString m_table;
    int64_t m_rowId = -1;
    std::vector<std::string> m_values;
    std::vector<size_t> m_changed;
    // The column list of a REPLACE whose text is made on demand, and that text once made.
    std::string m_columns;
    bool m_lazyText = false;
    mutable std::string m_lazySql;
};

// What a connection drives while it reads the rows of a SELECT: it asks maxResultsFound before
// every row it would read and hands each row's record over with handleRecord.
class TwSqliteDbListener {
public:
    virtual ~TwSqliteDbListener();
    // Receives one record, taking ownership.
    virtual void handleRecord(std::unique_ptr<TwRecord> record) = 0;
    // True once no more rows are wanted.
    virtual bool maxResultsFound() = 0;
    // Reports a failed query.
    virtual void handleError() = 0;
};
