#pragma once
// One open SQLite connection on one database file, handed by a connection pool to one user at a
// time.
//
// Opening creates the folder (with its parents) and the file, installs the busy handler (at
// most 11 waits of 300 ms for a lock that another connection holds) and applies the fixed
// settings: normal locking, write-ahead logging, synchronous 1, case-sensitive LIKE, pages of
// 4096 bytes and a cache of 10000 pages. The connection offers the statement primitives the
// store is built on (prepare, cached prepare, step, binds, checked column reads, the
// transaction statements, several statements in one text, the WAL checkpoint) and the record
// operations on the base table TwBase and the per-type tables.
//
// Every connection keeps 17 statements prepared, one per slot, filled on first use and reset
// (bindings cleared) after every use: the TwBase lookups and writes, the three prepared queries
// (TwSqliteStatement) and the REPLACE of each of the seven per-type tables of the built-in
// schemas, whose values bind by the table's parameter kinds.
//
// Statuses: 0 success, 1 no row for the path, 4 the database was busy or locked (or a write
// list was refused, or a text held an empty statement). Every other SQLite failure throws
// TwSqliteException with SQLite's message and primary result code.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TwString.h"

struct sqlite3;
struct sqlite3_stmt;

class TwBuf;
class TwDsId;
class TwRecord;
class TwSqliteDbListener;
class TwSqliteException;
class TwSqliteStatement;
class TwSqliteWriteStatement;

// Releases of the three handle kinds (the result of each SQLite call is ignored).
void closeSqliteDbNoGuard(sqlite3* db);
void finalizeSqliteStmtNoGuard(sqlite3_stmt* stmt);
// Clears the bindings, then resets; a database found locked is logged and left so.
void resetSqliteStmtNoGuard(sqlite3_stmt* stmt);

// A movable, not copyable holder of one raw SQLite pointer that it releases through
// Traits::freeHandle when it is destroyed or given another pointer.
template <class T, class Traits>
class TwSqliteHandle {
public:
    explicit TwSqliteHandle(T* p = nullptr) : m_p(p) {}
    TwSqliteHandle(TwSqliteHandle&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    TwSqliteHandle& operator=(TwSqliteHandle&& other) noexcept {
        if (m_p && m_p != other.m_p) {
            try {
                freeHandle(m_p);
            } catch (...) {
            }
        }
        m_p = other.m_p;
        other.m_p = nullptr;
        return *this;
    }
    TwSqliteHandle(const TwSqliteHandle&) = delete;
    TwSqliteHandle& operator=(const TwSqliteHandle&) = delete;
    ~TwSqliteHandle() {
        if (m_p)
            freeHandle(m_p);
    }

    T* get() const { return m_p; }
    T* release() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    static void freeHandle(T* p) { Traits::freeHandle(p); }

private:
    T* m_p;
};

struct TwSqliteDbTraits {
    static void freeHandle(sqlite3* db);
};
struct TwSqliteStmtTraits {
    static void freeHandle(sqlite3_stmt* stmt);
};
struct TwSqliteResetTraits {
    static void freeHandle(sqlite3_stmt* stmt);
};

// Owns a database handle (closed at the end).
using TwSqliteDbH = TwSqliteHandle<sqlite3, TwSqliteDbTraits>;
// Owns a prepared statement (finalized at the end).
using TwSqliteStmtH = TwSqliteHandle<sqlite3_stmt, TwSqliteStmtTraits>;
// A scope guard on a statement it does not own: resets it and clears its bindings however the
// scope is left, so the statement is ready for its next use.
using TwSqliteStmtResetter = TwSqliteHandle<sqlite3_stmt, TwSqliteResetTraits>;

class TwSqliteConnection {
public:
    // The statement cache's slots, in order.
    enum Slot : int {
        SELECT_ID_STMT,
        INSERT_BASE_STMT,
        UPDATE_BASE_STMT,
        SELECT_DATA_STMT,
        SELECT_ID_DATA_STMT,
        GET_FS_INFO_STMT,
        QUOTAPOOL_STMT,
        ROOT_FOLDER_QUERY_STMT,
        REPLACE_FS_INFO_STMT,
        REPLACE_COLLECTION_STMT,
        REPLACE_PERMISSIONS_SET_STMT,
        REPLACE_FILE_GROUP_STMT,
        REPLACE_FILE_INFO_STMT,
        REPLACE_DATASTORE_OBJECT_STMT,
        REPLACE_REF_VECTOR_MEMBERSHIP_STMT,
        DELETE_BASE_STMT,
        DELETE_FS_INFO_STMT,
        BEGIN_TXN_STMT,
        COMMIT_TXN_STMT,
        ROLLBACK_TXN_STMT,
        SLOT_COUNT
    };
    // The SQL of a slot.
    static const char* slotSql(int slot);

    // Stores the values; opens nothing. The label names the connection in log lines.
    TwSqliteConnection(const TwString& fileName, const TwString& directory, int32_t openFlags, const TwString& label);
    // Finalizes the cached statements (last slot first), then closes the database.
    ~TwSqliteConnection();
    TwSqliteConnection(const TwSqliteConnection&) = delete;
    TwSqliteConnection& operator=(const TwSqliteConnection&) = delete;

    // Creates the directory, opens the file and applies the settings; throws TwSqliteException
    // and leaves the connection closed on any failure ("Failed in creating db directory ... "
    // with the error number as code when the folder cannot be made).
    void open();
    // The raw handle, null when not open.
    sqlite3* get() const { return m_db.get(); }
    const TwString& getLabel() const { return m_label; }
    const TwString& getDirectory() const { return m_directory; }
    const TwString& getFileName() const { return m_fileName; }

    // ------------------------------------------------------------------ statement primitives
    // Prepares the first statement of the text; the handle is empty when the text holds none
    // (blanks or comments). tail, when given, receives where the unparsed rest begins.
    TwSqliteStmtH prepareMultiStmt(const char* sql, const char** tail = nullptr);
    // The statement of the slot, prepared from the text on first use.
    sqlite3_stmt* initStmt(int slot, const char* sql);
    // One step; SQLite's result code.
    int stepStmt(sqlite3_stmt* stmt);
    // Steps a statement that must return no row: 0 done, 4 busy or locked; a row or another
    // failure throws. The statement is reset and its bindings cleared on every way out.
    int stepStmtNoRows(sqlite3_stmt* stmt);
    // Binds (1-based index); text and blobs are not copied: the caller keeps them alive until
    // the statement has been reset.
    void bindIntVar(sqlite3_stmt* stmt, int index, int32_t value);
    void bindInt64Var(sqlite3_stmt* stmt, int index, int64_t value);
    void bindTextVar(sqlite3_stmt* stmt, int index, const char* text, int length = -1);
    void bindBlobVar(sqlite3_stmt* stmt, int index, const void* data, int length);
    // Checked column reads (0-based): a column of another type, NULL included, throws
    // "data column was an unexpected data type" with code 0. Text and blob pointers stay valid
    // until the statement is stepped again, reset or finalized.
    void readIntCol(sqlite3_stmt* stmt, int column, int32_t& value, int& bytes);
    void readInt64Col(sqlite3_stmt* stmt, int column, int64_t& value, int& bytes);
    void readDoubleCol(sqlite3_stmt* stmt, int column, double& value, int& bytes);
    void readTextCol(sqlite3_stmt* stmt, int column, const char*& value, int& bytes);
    void readBlobCol(sqlite3_stmt* stmt, int column, const void*& value, int& bytes);
    // SQLite's last error as an exception (not thrown): its message and code, or "sqlite
    // database error occurred." with code 0 when the connection is not open.
    TwSqliteException lastSqliteErrorToEx();

    // "BEGIN TRANSACTION;", "END TRANSACTION;", "ROLLBACK TRANSACTION;": 0 or 4.
    int beginTxn();
    int commitTxn();
    int rollbackTxn();
    // Runs each complete statement of the text in turn (a last one without its semicolon is not
    // run); 4 at an empty statement or a busy step, the statements before it staying done.
    int executeStatements(const std::string& sql);
    // A full WAL checkpoint: 0, or 4 when it fails or the database is not in WAL mode.
    int checkpoint();

    // Installed in SQLite: retries a lock wait up to 11 times, 300 ms apart.
    static int busyHandler(void* label, int count);

    // ------------------------------------------------------------------ record operations
    // The TwBase row id of the path: 0 (id set), 1 (id -1), 4 busy.
    int getBaseTableID(const TwDsId& path, int64_t& id);
    // The row id and the stored record: 0, 1 (id -1), 4. A stored record that does not read
    // throws the record layer's exception.
    int getBaseTableIDAndRecord(const TwDsId& path, int64_t& id, TwRecord& record);
    // The serialized record of the path into the buffer: 0, 1, 4.
    int getRecord(const TwDsId& path, TwBuf& out);
    // The highest change id of the bucket's records, deleted ones included (0 for a bucket
    // without records): 0, 4 busy.
    int getBucketChangeId(int32_t bucket, int64_t& changeId);
    // Inserts (insert set) or updates the TwBase row of the path: 0 or 4. An insert of a stored
    // path throws (the unique path index); an update of an absent path changes nothing.
    int saveRecord(const TwDsId& path, const TwBuf& data, bool insert);
    // With id -1 inserts and sets id to the new row's; otherwise updates the row in place.
    int insertBaseTable(int64_t& id, const TwDsId& path, const TwBuf& data);
    // Runs the writes in order through the prepared per-table statements (REPLACE), as UPDATEs
    // of their changed columns (UPDATE; a row that is not stored is written whole) or by id or
    // by their own SQL (DELETE): 0, or the status of the first write that did not succeed (4
    // for a table outside the seven, a value count that does not fit the table, another kind
    // or an empty SQL text). Writes before a failure stay done.
    int executeWriteStatement(const std::vector<TwSqliteWriteStatement>& statements);
    // Runs a query and hands each row's record to the listener, asking maxResultsFound before
    // every row it steps to: 0, or 4 when busy (rows delivered before stay delivered).
    int executeQuery(const TwSqliteStatement& statement, TwSqliteDbListener& listener);

private:
    int replaceRow(const TwSqliteWriteStatement& statement);
    int updateRow(const TwSqliteWriteStatement& statement);
    int deleteRow(const TwSqliteWriteStatement& statement);

    TwSqliteDbH m_db;
    std::array<TwSqliteStmtH, SLOT_COUNT> m_statements;
    // The prepared UPDATEs of changed columns, by table and changed column positions (which
    // decide their SQL).
    using UpdateKey = std::pair<TwString, std::vector<size_t>>;
    // Compares a key with the table and columns of a statement without copying them.
    struct UpdateKeyLess {
        using is_transparent = void;
        using View = std::pair<const TwString*, const std::vector<size_t>*>;
        static View view(const UpdateKey& key) { return {&key.first, &key.second}; }
        static View view(const View& key) { return key; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const View x = view(a);
            const View y = view(b);
            return *x.first != *y.first ? *x.first < *y.first : *x.second < *y.second;
        }
    };
    std::map<UpdateKey, TwSqliteStmtH, UpdateKeyLess> m_updateStatements;
    TwString m_fileName;
    TwString m_directory;
    int32_t m_openFlags;
    TwString m_label;
};
