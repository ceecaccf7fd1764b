#pragma once
// Helpers of the SQLite store's tests: records and their stored bytes, connections on scratch
// files, the sqlite3 command-line tool reading a database, and listeners that keep what they get.
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "TwBuf.h"
#include "TwDatabaseListener.h"
#include "TwDsId.h"
#include "TwPath.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwSqliteConnection.h"
#include "TwSqliteStatement.h"

namespace sqlitetest {

const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// A datastore object record as the store keeps it.
inline TwRecord objectRecord(const std::u16string& path, int64_t ch, const char16_t* type = u"TwDatastoreObject") {
    TwRecord r;
    r.setObjectType(TwObjectType(type));
    r.set("p", TwPath(path), TwRecordField::KEEP_FLAGS);
    r.set("ch", ch, TwRecordField::KEEP_FLAGS);
    r.set("d", false, TwRecordField::KEEP_FLAGS);
    return r;
}

// The serialized form of a record, the bytes of TwBase's data column.
inline TwBuf bytesOf(const TwRecord& record) {
    TwRecord copy(record);
    copy.compact();
    TwBuf out;
    copy.copyRawBytes(out);
    return out;
}

// A connection opened on "<dir>/db/store.sqlite".
inline std::unique_ptr<TwSqliteConnection> openConnection(const ScratchDir& dir, const TwString& label = u"test1") {
    auto c = std::make_unique<TwSqliteConnection>(u"store.sqlite", dir.tw("db"), kOpenFlags, label);
    c->open();
    return c;
}

inline std::string dbFile(const ScratchDir& dir) { return dir.native("db/store.sqlite"); }

// What the sqlite3 command-line tool prints for the SQL (or dot command) on the file, errors
// included.
inline std::string cli(const ScratchDir& dir, const std::string& file, const std::string& sql) {
    const std::string input = dir.native("cli-input.sql");
    dir.write("cli-input.sql", sql + "\n");
    const std::string command = "sqlite3 -batch '" + file + "' < '" + input + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// The first column of the first row of a query on the connection, as text.
inline std::string scalar(TwSqliteConnection& c, const char* sql) {
    TwSqliteStmtH stmt = c.prepareMultiStmt(sql);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        return "(no row)";
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    return text ? reinterpret_cast<const char*>(text) : "(null)";
}

// Keeps the records a database hands on.
class KeepingListener : public TwDatabaseListener {
public:
    void handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) override { records.push_back(std::move(record)); }
    // The "p" texts of the records, in order.
    std::vector<std::u16string> paths() const {
        std::vector<std::u16string> out;
        for (const auto& r : records) {
            TwPath p;
            r->get("p", p);
            out.push_back(p.getText());
        }
        return out;
    }
    std::vector<std::unique_ptr<TwRecord>> records;
};

// Keeps every row a connection hands over; wants at most limit rows.
class RowListener : public TwSqliteDbListener {
public:
    explicit RowListener(size_t limit = SIZE_MAX) : m_limit(limit) {}
    void handleRecord(std::unique_ptr<TwRecord> record) override { records.push_back(std::move(record)); }
    bool maxResultsFound() override { return records.size() >= m_limit; }
    void handleError() override {}
    std::vector<std::u16string> paths() const {
        std::vector<std::u16string> out;
        for (const auto& r : records) {
            TwPath p;
            r->get("p", p);
            out.push_back(p.getText());
        }
        return out;
    }
    std::vector<std::unique_ptr<TwRecord>> records;

private:
    size_t m_limit;
};

}  // namespace sqlitetest
