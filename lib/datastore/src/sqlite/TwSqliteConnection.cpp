#include "TwSqliteConnection.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TwBuf.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFileOp.h"
#include "TwLog.h"
#include "TwPlatformError.h"
#include "TwRecord.h"
#include "TwSqliteStatement.h"

TW_LOG_CATEGORY(s_log, "datastore.sqlite.connection");

namespace {

const void* addr(const void* p) { return p; }

// SQLite's UTF-16 message text.
TwString text16(const void* text) { return text ? TwString(static_cast<const char16_t*>(text)) : TwString(); }

// Bound text and blobs belong to the caller; SQLite neither copies nor frees them.
void keepBytes(void*) {}

const char* const kSlotSql[TwSqliteConnection::SLOT_COUNT] = {
    "SELECT id FROM TwBase WHERE P = ?1;",
    "INSERT INTO TwBase (p, data) VALUES (?1, ?2);",
    "UPDATE TwBase SET data = ?2 WHERE p = ?1;",
    "SELECT data FROM TwBase WHERE p = ?1;",
    "SELECT id, data FROM TwBase WHERE p = ?1;",
    TwSqliteStatement::GET_FS_INFO_SQL,
    TwSqliteStatement::QUOTA_POOL_SQL,
    TwSqliteStatement::ROOT_FOLDERS_SQL,
    "REPLACE INTO `TwFsInfo` (id, dsid, fs_id, reco_chid) VALUES (?1, ?2, ?3, ?4);",
    "REPLACE INTO `TwCollection` (id, bucket_id) VALUES (?1, ?2);",
    "REPLACE INTO `TwPermissionsSet` (id, bucket_id, field_context, field_name) VALUES (?1, ?2, ?3, ?4);",
    "REPLACE INTO `TwFileGroup` (id, bucket_id, mon_tmp, over_quota, shrf_over_quota) VALUES (?1, ?2, ?3, ?4, "
    "?5);",
    "REPLACE INTO `TwFileInfo` (id, bucket_id, field_context, field_name, download_requested, have_local_copy, "
    "locked_by_user, present_on_server, res_dl_requested, source_dsid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10);",
    "REPLACE INTO `TwDatastoreObject` (id, bucket_id, typename, ch, clch, d, f, fs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8);",
    "REPLACE INTO `TwRefVectorMembership` (id, bucket_id, field_context, field_name, orphan, rm, vn, vp) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);",
    "DELETE FROM `TwBase` WHERE id = ?1;",
    "DELETE FROM `TwFsInfo` WHERE id = ?1;",
    "BEGIN TRANSACTION;",
    "END TRANSACTION;",
    "ROLLBACK TRANSACTION;",
};

// The per-type tables with prepared REPLACE statements and the kinds their parameters bind as:
// 'L' a signed 64-bit integer, 'I' a signed 32-bit integer, 'T' text.
struct ReplaceTable {
    const char16_t* table;
    int slot;
    const char* kinds;
};
const ReplaceTable kReplaceTables[] = {
    {u"TwFsInfo", TwSqliteConnection::REPLACE_FS_INFO_STMT, "LTLL"},
    {u"TwCollection", TwSqliteConnection::REPLACE_COLLECTION_STMT, "LL"},
    {u"TwPermissionsSet", TwSqliteConnection::REPLACE_PERMISSIONS_SET_STMT, "LLTT"},
    {u"TwFileGroup", TwSqliteConnection::REPLACE_FILE_GROUP_STMT, "LLIII"},
    {u"TwFileInfo", TwSqliteConnection::REPLACE_FILE_INFO_STMT, "LLTTIIIIIT"},
    {u"TwDatastoreObject", TwSqliteConnection::REPLACE_DATASTORE_OBJECT_STMT, "LLTLLIII"},
    {u"TwRefVectorMembership", TwSqliteConnection::REPLACE_REF_VECTOR_MEMBERSHIP_STMT, "LLTTIITT"},
};

// A decimal text as a number; text that is not one reads as 0.
template <class N>
N numberOf(const std::string& text) {
    N value = 0;
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, value);
    if (result.ec != std::errc() || result.ptr != end)
        return 0;
    return value;
}

bool isBusy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

const ReplaceTable* replaceTableOf(const TwString& name) {
    for (const ReplaceTable& t : kReplaceTables)
        if (name == t.table)
            return &t;
    return nullptr;
}

// The column names of a table's REPLACE statement, in value order.
const std::vector<std::string>& columnsOf(const ReplaceTable& table) {
    static const std::map<int, std::vector<std::string>> s_columns = [] {
        std::map<int, std::vector<std::string>> out;
        for (const ReplaceTable& t : kReplaceTables) {
            const std::string sql = kSlotSql[t.slot];
            const size_t open = sql.find('(');
            const std::string list = sql.substr(open + 1, sql.find(')', open) - open - 1);
            std::vector<std::string>& names = out[t.slot];
            for (size_t begin = 0; begin <= list.size();) {
                size_t end = list.find(',', begin);
                if (end == std::string::npos)
                    end = list.size();
                std::string name = list.substr(begin, end - begin);
                name.erase(0, name.find_first_not_of(' '));
                names.push_back(name);
                begin = end + 1;
            }
        }
        return out;
    }();
    return s_columns.at(table.slot);
}

// Binds a row's value at its position (0-based) as the table's kinds say.
void bindRowValue(TwSqliteConnection& connection, sqlite3_stmt* stmt, const ReplaceTable& table,
                  const std::vector<std::string>& values, size_t position) {
    const int index = static_cast<int>(position + 1);
    switch (table.kinds[position]) {
    case 'L':
        connection.bindInt64Var(stmt, index, numberOf<int64_t>(values[position]));
        break;
    case 'I':
        connection.bindIntVar(stmt, index, numberOf<int32_t>(values[position]));
        break;
    default:
        connection.bindTextVar(stmt, index, values[position].c_str(), -1);
        break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handles

void closeSqliteDbNoGuard(sqlite3* db) {
    TW_LOG_DEBUG2(s_log, "::closeSqliteDbNoGuard");
    sqlite3_close(db);
}

void finalizeSqliteStmtNoGuard(sqlite3_stmt* stmt) {
    TW_LOG_DEBUG2(s_log, "::finalizeSqliteStmtNoGuard");
    sqlite3_finalize(stmt);
}

void resetSqliteStmtNoGuard(sqlite3_stmt* stmt) {
    TW_LOG_DEBUG2(s_log, "::resetSqliteStmtNoGuard");
    sqlite3_clear_bindings(stmt);
    if (sqlite3_reset(stmt) == SQLITE_LOCKED)
        TW_LOG_ERROR(s_log, "resetSqliteStmtNoGuard: unable to reset db because it's locked");
}

void TwSqliteDbTraits::freeHandle(sqlite3* db) {
    TwFunctionTrace trace(s_log, "TwSqliteDbH::freeHandle");
    closeSqliteDbNoGuard(db);
}

void TwSqliteStmtTraits::freeHandle(sqlite3_stmt* stmt) {
    TwFunctionTrace trace(s_log, "TwSqliteStmtH::freeHandle");
    finalizeSqliteStmtNoGuard(stmt);
}

void TwSqliteResetTraits::freeHandle(sqlite3_stmt* stmt) {
    TwFunctionTrace trace(s_log, "TwSqliteStmtResetter::freeHandle");
    resetSqliteStmtNoGuard(stmt);
}

// ---------------------------------------------------------------------------------------------
// Connection

const char* TwSqliteConnection::slotSql(int slot) { return slot >= 0 && slot < SLOT_COUNT ? kSlotSql[slot] : ""; }

TwSqliteConnection::TwSqliteConnection(const TwString& fileName, const TwString& directory, int32_t openFlags,
                                       const TwString& label)
    : m_fileName(fileName), m_directory(directory), m_openFlags(openFlags), m_label(label) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection constructor");
}

TwSqliteConnection::~TwSqliteConnection() {
    TwFunctionTrace trace(s_log, "TwSqliteConnection destructor");
    // Statements first, last slot first, so that closing finds none open.
    m_updateStatements.clear();
    for (int slot = SLOT_COUNT - 1; slot >= 0; --slot)
        m_statements[slot] = TwSqliteStmtH();
    m_db = TwSqliteDbH();
}

void TwSqliteConnection::open() {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::open");
    const int made = TwFileOp::mkdir(m_directory, true);
    if (made != 0 && made != 17) {
        TW_LOG_ERROR(s_log, addr(this) << " failed in mkdir  ... " << made << ": " << TwPlatform::errorText(made));
        TW_THROW(s_log, TwSqliteException(made, u"Failed in creating db directory ... "));
    }

    const std::string path = toUtf8(m_directory + u"/" + m_fileName);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, m_openFlags, nullptr);
    // Held at once, so that every failure below closes it.
    TwSqliteDbH db(raw);
    if (rc != SQLITE_OK || !raw) {
        TW_LOG_ERROR(s_log, addr(this) << " sqlite3_open_v2 failed ... " << sqlite3_errmsg(raw));
        TW_THROW(s_log, TwSqliteException(sqlite3_errcode(raw), text16(sqlite3_errmsg16(raw))));
    }
    const int busy = sqlite3_busy_handler(raw, &TwSqliteConnection::busyHandler,
                                          const_cast<char16_t*>(m_label.c_str()));
    if (busy != SQLITE_OK) {
        TW_LOG_ERROR(s_log, addr(this) << " Error set busy_handler ... rc = " << busy);
        TW_THROW(s_log, TwSqliteException(sqlite3_errcode(raw), text16(sqlite3_errmsg16(raw))));
    }

    static const struct {
        const char* sql;
        const char* error;
        bool wantText;
    } pragmas[] = {
        {"PRAGMA main.locking_mode=NORMAL;", " Error set locking_mode ... rc = ", true},
        {"PRAGMA journal_mode = WAL;", " Error set journal_mode = WAL ... rc = ", true},
        {"PRAGMA synchronous = 1;", " Error set synchronous ... rc = ", true},
        {"PRAGMA case_sensitive_like = 1;", " Error set case_sensitive_like ... rc = ", true},
        {"PRAGMA page_size = 4096;", " Error set page_size ... rc = ", false},
        {"PRAGMA cache_size = 10000;", " Error set cache_size ... rc = ", false},
    };
    for (const auto& p : pragmas) {
        char* errorText = nullptr;
        const int result = sqlite3_exec(raw, p.sql, nullptr, nullptr, p.wantText ? &errorText : nullptr);
        if (result == SQLITE_OK)
            continue;
        TW_LOG_ERROR(s_log, addr(this) << p.error << result);
        if (errorText) {
            TW_LOG_ERROR(s_log, addr(this) << "SQL error:  " << errorText);
            sqlite3_free(errorText);
        }
        TW_THROW(s_log, TwSqliteException(sqlite3_errcode(raw), text16(sqlite3_errmsg16(raw))));
    }
    m_db = std::move(db);
}

int TwSqliteConnection::busyHandler(void* label, int count) {
    const TwString name = label ? TwString(static_cast<const char16_t*>(label)) : TwString();
    TW_LOG_DEBUG2(s_log, "callback == incr = " << count << " conn = " << name);
    TW_LOG_DEBUG2(s_log, "callback ## incr = " << count);
    if (count > 10)
        return 0;
    sqlite3_sleep(300);
    return 1;
}

TwSqliteStmtH TwSqliteConnection::prepareMultiStmt(const char* sql, const char** tail) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::prepareMultiStmt");
    if (!m_db.get())
        TW_THROW(s_log, lastSqliteErrorToEx());
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(m_db.get(), sql, static_cast<int>(std::strlen(sql)), &raw, tail);
    TwSqliteStmtH stmt(raw);
    if (rc != SQLITE_OK) {
        TW_LOG_ERROR(s_log, addr(this) << " .prepareMultiStmt: szSql=" << sql);
        TW_THROW(s_log, lastSqliteErrorToEx());
    }
    return stmt;
}

sqlite3_stmt* TwSqliteConnection::initStmt(int slot, const char* sql) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::initStmt");
    TwSqliteStmtH& cached = m_statements[slot];
    if (cached.get())
        return cached.get();
    cached = prepareMultiStmt(sql);
    TW_LOG_DEBUG2(s_log, addr(this) << " .initStmt: sql = " << sql);
    return cached.get();
}

int TwSqliteConnection::stepStmt(sqlite3_stmt* stmt) {
    TW_LOG_DEBUG2(s_log, addr(this) << " .stepStmt: stepping stmt " << addr(stmt));
    return sqlite3_step(stmt);
}

int TwSqliteConnection::stepStmtNoRows(sqlite3_stmt* stmt) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::stepStmtNoRows");
    TwSqliteStmtResetter resetter(stmt);
    const int rc = stepStmt(stmt);
    if (isBusy(rc))
        return 4;
    if (rc == SQLITE_DONE) {
        TW_LOG_DEBUG2(s_log, "stepStmtNoRows sqlite3_changes = " << sqlite3_changes(m_db.get()));
        return 0;
    }
    if (rc == SQLITE_ROW)
        TW_LOG_ERROR(s_log, addr(this) << " .stepStmtNoRows: SQLITE_ROW was unexpectedly returned.");
    TW_THROW(s_log, lastSqliteErrorToEx());
}

void TwSqliteConnection::bindIntVar(sqlite3_stmt* stmt, int index, int32_t value) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::bindIntVar");
    TW_LOG_DEBUG2(s_log, addr(this) << " .bindIntVar: " << "stmt=" << addr(stmt) << ", arg" << index << "= int " << value);
    if (sqlite3_bind_int(stmt, index, value) != SQLITE_OK)
        TW_THROW(s_log, lastSqliteErrorToEx());
}

void TwSqliteConnection::bindInt64Var(sqlite3_stmt* stmt, int index, int64_t value) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::bindInt64Var");
    TW_LOG_DEBUG2(s_log, addr(this) << " .bindIntVar: " << "stmt=" << addr(stmt) << ", arg" << index << "= int64 "
                                    << value);
    if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK)
        TW_THROW(s_log, lastSqliteErrorToEx());
}

void TwSqliteConnection::bindTextVar(sqlite3_stmt* stmt, int index, const char* text, int length) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::bindTextVar");
    TW_LOG_DEBUG2(s_log, addr(this) << ".bindTextVar: " << "stmt=" << addr(stmt) << ", arg" << index << "=\""
                                    << (length < 0 ? std::string(text) : std::string(text, length)) << "\"");
    if (sqlite3_bind_text(stmt, index, text, length, &keepBytes) != SQLITE_OK)
        TW_THROW(s_log, lastSqliteErrorToEx());
}

void TwSqliteConnection::bindBlobVar(sqlite3_stmt* stmt, int index, const void* data, int length) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::bindBlobVar");
    TW_LOG_DEBUG2(s_log, addr(this) << " .bindBlobVar: " << "stmt=" << addr(stmt) << ", arg" << index << "= blob("
                                    << data << ", " << length << ")");
    if (sqlite3_bind_blob(stmt, index, data, length, &keepBytes) != SQLITE_OK)
        TW_THROW(s_log, lastSqliteErrorToEx());
}

namespace {

// The type check of a column read: logs and throws when the column holds another type.
void checkColumn(const void* connection, sqlite3_stmt* stmt, int column, int wanted, const char* fragment) {
    TW_LOG_DEBUG2(s_log, connection << fragment << "stmt=" << addr(stmt) << ", nCol=" << column);
    const int type = sqlite3_column_type(stmt, column);
    if (type == wanted)
        return;
    TW_LOG_ERROR(s_log, connection << fragment << " data column was an unexpected data type. colType=" << type);
    TW_THROW(s_log, TwSqliteException(0, u"data column was an unexpected data type"));
}

}  // namespace

void TwSqliteConnection::readIntCol(sqlite3_stmt* stmt, int column, int32_t& value, int& bytes) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::readIntCol");
    checkColumn(this, stmt, column, SQLITE_INTEGER, " .readIntCol:");
    value = sqlite3_column_int(stmt, column);
    bytes = sqlite3_column_bytes(stmt, column);
}

void TwSqliteConnection::readInt64Col(sqlite3_stmt* stmt, int column, int64_t& value, int& bytes) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::readInt64Col");
    checkColumn(this, stmt, column, SQLITE_INTEGER, " .readInt64Col:");
    value = sqlite3_column_int64(stmt, column);
    bytes = sqlite3_column_bytes(stmt, column);
}

void TwSqliteConnection::readDoubleCol(sqlite3_stmt* stmt, int column, double& value, int& bytes) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::readDoubleCol");
    checkColumn(this, stmt, column, SQLITE_FLOAT, " .readDoubleCol:");
    value = sqlite3_column_double(stmt, column);
    bytes = sqlite3_column_bytes(stmt, column);
}

void TwSqliteConnection::readTextCol(sqlite3_stmt* stmt, int column, const char*& value, int& bytes) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::readTextCol");
    checkColumn(this, stmt, column, SQLITE_TEXT, " .readTextCol:");
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    bytes = sqlite3_column_bytes(stmt, column);
}

void TwSqliteConnection::readBlobCol(sqlite3_stmt* stmt, int column, const void*& value, int& bytes) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::readBlobCol");
    checkColumn(this, stmt, column, SQLITE_BLOB, " .readBlobCol:");
    value = sqlite3_column_blob(stmt, column);
    bytes = sqlite3_column_bytes(stmt, column);
}

TwSqliteException TwSqliteConnection::lastSqliteErrorToEx() {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::lastSqliteErrorToEx");
    if (!m_db.get()) {
        TW_LOG_DEBUG2(s_log, addr(this) << " .lastSqliteErrorToEx: db is closed");
        return TwSqliteException(0, u"sqlite database error occurred.");
    }
    return TwSqliteException(sqlite3_errcode(m_db.get()), text16(sqlite3_errmsg16(m_db.get())));
}

// Every write runs between these three, so they are prepared once per connection.
int TwSqliteConnection::beginTxn() { return stepStmtNoRows(initStmt(BEGIN_TXN_STMT, kSlotSql[BEGIN_TXN_STMT])); }

int TwSqliteConnection::commitTxn() { return stepStmtNoRows(initStmt(COMMIT_TXN_STMT, kSlotSql[COMMIT_TXN_STMT])); }

int TwSqliteConnection::rollbackTxn() {
    return stepStmtNoRows(initStmt(ROLLBACK_TXN_STMT, kSlotSql[ROLLBACK_TXN_STMT]));
}

int TwSqliteConnection::executeStatements(const std::string& sql) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::executeStatements");
    const char* rest = sql.c_str();
    for (;;) {
        const char* first = rest;
        while (*first == ' ' || *first == '\t' || *first == '\n' || *first == '\r' || *first == '\f' || *first == '\v')
            ++first;
        if (*first == 0)
            return 0;
        const char* tail = rest;
        TwSqliteStmtH stmt;
        // SQLite would skip an empty statement and prepare the next one; here it ends the run.
        if (*first != ';')
            stmt = prepareMultiStmt(rest, &tail);
        if (!stmt.get() && *first != ';' && sqlite3_complete(rest) == 0)
            return 0;  // only a comment is left
        if (!stmt.get()) {
            TW_LOG_ERROR(s_log, addr(this) << "executeStatements:  prepareMultiStmt returns null for statement '"
                                           << rest << "'");
            return 4;
        }
        // A last statement without its semicolon is not run.
        if (sqlite3_complete(std::string(rest, static_cast<size_t>(tail - rest)).c_str()) == 0)
            return 0;
        const int status = stepStmtNoRows(stmt.get());
        if (status != 0) {
            TW_LOG_ERROR(s_log, addr(this) << " status = " << status << " sql=" << rest << " conn=" << m_label << " "
                                           << m_directory);
            return status;
        }
        TW_LOG_DEBUG2(s_log, addr(this) << " status = " << status << " sql=" << rest << " conn=" << m_label << " "
                                        << m_directory);
        rest = tail;
    }
}

int TwSqliteConnection::checkpoint() {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::checkpoint");
    int logFrames = -1;
    int checkpointed = -1;
    const int rc = sqlite3_wal_checkpoint_v2(m_db.get(), nullptr, SQLITE_CHECKPOINT_FULL, &logFrames, &checkpointed);
    TW_LOG_DEBUG1(s_log, addr(this) << " checkpoint ... rc = " << rc << " pnLog = " << logFrames << " pnCkpt = "
                                    << checkpointed);
    if (rc != SQLITE_OK) {
        TW_LOG_ERROR(s_log, addr(this) << " checkpoint ... rc = " << rc);
        return 4;
    }
    if (logFrames == -1 && checkpointed == -1) {
        TW_LOG_ERROR(s_log, addr(this) << " checkpoint ... db is not in WAL mode ");
        return 4;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Record operations

int TwSqliteConnection::getBaseTableID(const TwDsId& path, int64_t& id) {
    const std::string p = toUtf8(path.getText());
    sqlite3_stmt* stmt = initStmt(SELECT_ID_STMT, kSlotSql[SELECT_ID_STMT]);
    TwSqliteStmtResetter resetter(stmt);
    bindTextVar(stmt, 1, p.c_str(), -1);
    const int rc = stepStmt(stmt);
    if (isBusy(rc))
        return 4;
    if (rc == SQLITE_ROW) {
        TW_LOG_DEBUG2(s_log, addr(this) << " record exists " << p);
        int bytes = 0;
        readInt64Col(stmt, 0, id, bytes);
        return 0;
    }
    if (rc == SQLITE_DONE) {
        TW_LOG_DEBUG2(s_log, addr(this) << " record dosn't exist");
        id = -1;
        return 1;
    }
    TW_THROW(s_log, lastSqliteErrorToEx());
}

int TwSqliteConnection::getBucketChangeId(int32_t bucket, int64_t& changeId) {
    changeId = 0;
    // Served by the (bucket_id, ch) index of the object table.
    TwSqliteStmtH stmt = prepareMultiStmt("SELECT MAX(`ch`) FROM `TwDatastoreObject` WHERE bucket_id = ?1;");
    bindIntVar(stmt.get(), 1, bucket);
    const int rc = stepStmt(stmt.get());
    if (isBusy(rc))
        return 4;
    if (rc != SQLITE_ROW)
        TW_THROW(s_log, lastSqliteErrorToEx());
    if (sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL) {
        int bytes = 0;
        readInt64Col(stmt.get(), 0, changeId, bytes);
    }
    return 0;
}

int TwSqliteConnection::getBaseTableIDAndRecord(const TwDsId& path, int64_t& id, TwRecord& record) {
    const std::string p = toUtf8(path.getText());
    sqlite3_stmt* stmt = initStmt(SELECT_ID_DATA_STMT, kSlotSql[SELECT_ID_DATA_STMT]);
    TwSqliteStmtResetter resetter(stmt);
    bindTextVar(stmt, 1, p.c_str(), -1);
    const int rc = stepStmt(stmt);
    if (isBusy(rc))
        return 4;
    if (rc == SQLITE_ROW) {
        TW_LOG_DEBUG1(s_log, addr(this) << " getBaseTableIDAndRecord - record exists " << p);
        int bytes = 0;
        readInt64Col(stmt, 0, id, bytes);
        const void* data = nullptr;
        readBlobCol(stmt, 1, data, bytes);
        auto buffer = std::make_unique<TwBuf>();
        buffer->assign(data, static_cast<size_t>(bytes));
        record.fromTwBuf(std::move(buffer), true);
        return 0;
    }
    if (rc == SQLITE_DONE) {
        TW_LOG_DEBUG2(s_log, addr(this) << " record dosn't exist");
        id = -1;
        return 1;
    }
    TW_THROW(s_log, lastSqliteErrorToEx());
}

int TwSqliteConnection::getRecord(const TwDsId& path, TwBuf& out) {
    TwFunctionTrace trace(s_log, "TwSqliteConnection::getRecord");
    const std::string p = toUtf8(path.getText());
    sqlite3_stmt* stmt = initStmt(SELECT_DATA_STMT, kSlotSql[SELECT_DATA_STMT]);
    TwSqliteStmtResetter resetter(stmt);
    bindTextVar(stmt, 1, p.c_str(), -1);
    const int rc = stepStmt(stmt);
    if (isBusy(rc))
        return 4;
    if (rc == SQLITE_ROW) {
        const void* data = nullptr;
        int bytes = 0;
        readBlobCol(stmt, 0, data, bytes);
        out.assign(data, static_cast<size_t>(bytes));
        return 0;
    }
    if (rc == SQLITE_DONE) {
        TW_LOG_DEBUG2(s_log, addr(this) << " .getRecord: not found");
        return 1;
    }
    TW_THROW(s_log, lastSqliteErrorToEx());
}

int TwSqliteConnection::saveRecord(const TwDsId& path, const TwBuf& data, bool insert) {
    TW_LOG_DEBUG2(s_log, "saveRecord " << path << " bInsert = " << insert << " conn=" << m_label << " " << m_directory);
    const std::string p = toUtf8(path.getText());
    const int slot = insert ? INSERT_BASE_STMT : UPDATE_BASE_STMT;
    sqlite3_stmt* stmt = initStmt(slot, kSlotSql[slot]);
    {
        // Cleared again if a bind fails, so that no binding outlives the bytes it points to.
        TwSqliteStmtResetter resetter(stmt);
        bindTextVar(stmt, 1, p.c_str(), -1);
        bindBlobVar(stmt, 2, data.data(), static_cast<int>(data.length()));
        resetter.release();
    }
    return stepStmtNoRows(stmt);
}

int TwSqliteConnection::insertBaseTable(int64_t& id, const TwDsId& path, const TwBuf& data) {
    if (id != -1)
        return saveRecord(path, data, false);
    const int status = saveRecord(path, data, true);
    if (status == 0) {
        id = sqlite3_last_insert_rowid(m_db.get());
        TW_LOG_DEBUG2(s_log, addr(this) << " .insertBaseTable: id =" << id);
    }
    return status;
}

int TwSqliteConnection::replaceRow(const TwSqliteWriteStatement& statement) {
    TW_LOG_DEBUG1(s_log, "REPLACE, sql=" << statement.getSql());
    const ReplaceTable* table = replaceTableOf(statement.getTable());
    if (!table) {
        TW_LOG_ERROR(s_log, addr(this) << "wong table, sql=" << statement.getSql());
        return 4;
    }
    const std::vector<std::string>& values = statement.getValues();
    const size_t count = std::strlen(table->kinds);
    if (values.size() != count) {
        TW_LOG_ERROR(s_log, addr(this) << " wrong value count " << values.size() << " for " << count
                                       << " parameters, sql=" << statement.getSql());
        return 4;
    }
    sqlite3_stmt* stmt = initStmt(table->slot, kSlotSql[table->slot]);
    {
        TwSqliteStmtResetter resetter(stmt);
        for (size_t i = 0; i < count; ++i) {
            const int index = static_cast<int>(i + 1);
            switch (table->kinds[i]) {
            case 'L':
                bindInt64Var(stmt, index, numberOf<int64_t>(values[i]));
                break;
            case 'I':
                bindIntVar(stmt, index, numberOf<int32_t>(values[i]));
                break;
            default:
                bindTextVar(stmt, index, values[i].c_str(), -1);
                break;
            }
        }
        resetter.release();
    }
    return stepStmtNoRows(stmt);
}

// An UPDATE names only the changed columns, so that SQLite rewrites only the indexes that hold
// one of them; the row is found by its key (id, with field context and name in the tables of
// sub-records). A row that is not there is written whole.
int TwSqliteConnection::updateRow(const TwSqliteWriteStatement& statement) {
    const ReplaceTable* table = replaceTableOf(statement.getTable());
    const std::vector<std::string>& values = statement.getValues();
    if (!table || values.size() != std::strlen(table->kinds) || statement.getChangedColumns().empty()) {
        TW_LOG_ERROR(s_log, addr(this) << " unusable update, sql=" << statement.getSql());
        return 4;
    }
    const std::vector<std::string>& columns = columnsOf(*table);
    std::vector<size_t> bound{0};
    for (size_t position : statement.getChangedColumns()) {
        if (position == 0 || position >= columns.size() || columns[position] == "field_context" ||
            columns[position] == "field_name") {
            TW_LOG_ERROR(s_log, addr(this) << " update of a key column, sql=" << statement.getSql());
            return 4;
        }
        bound.push_back(position);
    }
    for (const char* key : {"field_context", "field_name"})
        for (size_t position = 0; position < columns.size(); ++position)
            if (columns[position] == key)
                bound.push_back(position);
    // The text follows from the table and the changed columns alone: it is made only for a
    // statement not yet prepared, or for the debug line.
    auto sqlText = [&]() {
        std::string sql = "UPDATE `" + toUtf8(statement.getTable()) + "` SET ";
        const size_t changed = statement.getChangedColumns().size();
        for (size_t i = 0; i < changed; ++i)
            sql += (i ? ", `" : "`") + columns[bound[i + 1]] + "` = ?" + std::to_string(bound[i + 1] + 1);
        sql += " WHERE id = ?1";
        for (size_t i = changed + 1; i < bound.size(); ++i)
            sql += std::string(" AND ") + columns[bound[i]] + " = ?" + std::to_string(bound[i] + 1);
        sql += ";";
        return sql;
    };
    TW_LOG_DEBUG1(s_log, "UPDATE, sql=" << sqlText());
    auto found = m_updateStatements.find(UpdateKeyLess::View{&statement.getTable(), &statement.getChangedColumns()});
    if (found == m_updateStatements.end()) {
        const std::string sql = sqlText();
        TwSqliteStmtH prepared = prepareMultiStmt(sql.c_str());
        if (!prepared.get()) {
            TW_LOG_ERROR(s_log, addr(this) << "prepareMultiStmt returns null for statement '" << sql << "'");
            return 4;
        }
        found = m_updateStatements
                    .emplace(UpdateKey{statement.getTable(), statement.getChangedColumns()}, std::move(prepared))
                    .first;
    }
    sqlite3_stmt* stmt = found->second.get();
    {
        TwSqliteStmtResetter resetter(stmt);
        for (size_t position : bound)
            bindRowValue(*this, stmt, *table, values, position);
        resetter.release();
    }
    const int status = stepStmtNoRows(stmt);
    if (status != 0 || sqlite3_changes(m_db.get()) != 0)
        return status;
    TW_LOG_DEBUG2(s_log, addr(this) << " no stored row to update, writing it whole: " << statement.getSql());
    return replaceRow(statement);
}

int TwSqliteConnection::deleteRow(const TwSqliteWriteStatement& statement) {
    TW_LOG_DEBUG1(s_log, "DELETE, sql=" << statement.getSql());
    int slot = -1;
    if (statement.getRowId() != -1) {
        if (statement.getTable() == u"TwBase")
            slot = DELETE_BASE_STMT;
        else if (statement.getTable() == u"TwFsInfo")
            slot = DELETE_FS_INFO_STMT;
    }
    if (slot != -1) {
        sqlite3_stmt* stmt = initStmt(slot, kSlotSql[slot]);
        {
            TwSqliteStmtResetter resetter(stmt);
            bindInt64Var(stmt, 1, statement.getRowId());
            resetter.release();
        }
        return stepStmtNoRows(stmt);
    }
    TwSqliteStmtH own = prepareMultiStmt(statement.getSql().c_str());
    TW_LOG_DEBUG2(s_log, "Delete. prepare each time: " << statement.getSql());
    if (!own.get()) {
        TW_LOG_ERROR(s_log, addr(this) << "prepareMultiStmt returns null for statement '" << statement.getSql() << "'");
        return 4;
    }
    return stepStmtNoRows(own.get());
}

int TwSqliteConnection::executeWriteStatement(const std::vector<TwSqliteWriteStatement>& statements) {
    for (const TwSqliteWriteStatement& statement : statements) {
        int status = 4;
        if (statement.getKind() == TwSqliteWriteStatement::REPLACE) {
            status = replaceRow(statement);
        } else if (statement.getKind() == TwSqliteWriteStatement::UPDATE) {
            status = updateRow(statement);
        } else if (statement.getKind() == TwSqliteWriteStatement::DELETE) {
            status = deleteRow(statement);
        } else {
            TW_LOG_ERROR(s_log, addr(this) << " wong sql type, sql=" << statement.getSql());
            return 4;
        }
        if (status != 0) {
            TW_LOG_ERROR(s_log, addr(this) << " status = " << status << " sql=" << statement.getSql() << " conn="
                                           << m_label << " " << m_directory);
            return status;
        }
        TW_LOG_DEBUG2(s_log, addr(this) << " status = " << status << " sql=" << statement.getSql() << " conn="
                                        << m_label << " " << m_directory);
    }
    return 0;
}

int TwSqliteConnection::executeQuery(const TwSqliteStatement& statement, TwSqliteDbListener& listener) {
    TwSqliteStmtH own;
    sqlite3_stmt* stmt = nullptr;
    switch (statement.getPreparedQuery()) {
    case TwSqliteStatement::GET_FS_INFO:
        stmt = initStmt(GET_FS_INFO_STMT, kSlotSql[GET_FS_INFO_STMT]);
        break;
    case TwSqliteStatement::QUOTA_POOL:
        stmt = initStmt(QUOTAPOOL_STMT, kSlotSql[QUOTAPOOL_STMT]);
        break;
    case TwSqliteStatement::ROOT_FOLDERS:
        stmt = initStmt(ROOT_FOLDER_QUERY_STMT, kSlotSql[ROOT_FOLDER_QUERY_STMT]);
        break;
    default:
        own = prepareMultiStmt(statement.getSql().c_str());
        stmt = own.get();
        if (!stmt) {
            TW_LOG_ERROR(s_log, addr(this) << "prepareMultiStmt returns null for statement '" << statement.getSql()
                                           << "'");
            return 4;
        }
        break;
    }
    TwSqliteStmtResetter resetter(stmt);
    if (statement.getPreparedQuery() == TwSqliteStatement::GET_FS_INFO)
        bindTextVar(stmt, 1, statement.getTextParameter().c_str(), -1);
    else if (statement.getPreparedQuery() != TwSqliteStatement::GENERATED)
        bindInt64Var(stmt, 1, statement.getNumberParameter());

    // A row is stepped to only while the listener still wants one, so that reading stops
    // without touching the row after the last wanted one.
    bool first = true;
    while (!listener.maxResultsFound()) {
        const int rc = stepStmt(stmt);
        if (first)
            TW_LOG_DEBUG2(s_log, "### executeQuery. ret = " << rc);
        else
            TW_LOG_DEBUG2(s_log, "### while loop, executeQuery. ret = " << rc);
        first = false;
        if (isBusy(rc))
            return 4;
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            TW_THROW(s_log, lastSqliteErrorToEx());
        const void* data = nullptr;
        int bytes = 0;
        readBlobCol(stmt, 0, data, bytes);
        auto buffer = std::make_unique<TwBuf>();
        buffer->assign(data, static_cast<size_t>(bytes));
        auto record = std::make_unique<TwRecord>(TwRecord::noStorage);
        record->fromTwBuf(std::move(buffer), true);
        listener.handleRecord(std::move(record));
    }
    return 0;
}
