// What the record database interface does itself, over both databases: the result count that
// leaves the caller's query alone, the record form of a read with its block checks, the XML
// dump of a query, registration with the database manager and the options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TwBuf.h"
#include "TwDatabaseTestSupport.h"
#include "TwException.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwSqliteGeneratorTestSupport.h"

namespace {

using namespace dbtest;
using gentest::object;

const char* const kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump>\n";

TEST(TwDatabase, ResultCountCountsEveryMatchAndLeavesTheQueryAlone) {
    ScratchDir dir;
    auto db = sqliteDb(dir);
    db->open();
    std::vector<TwRecord> records;
    for (int i = 0; i < 7; ++i)
        records.push_back(object(u"TwDatastoreObject", (u"/tw/5/o" + fromUtf8(std::to_string(i))).c_str()));
    saveAll(*db, records);
    TwQuery q;
    q.setPath(TwPath(u"/tw/5"));
    q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, 10, 5);
    uint32_t count = 0;
    EXPECT_EQ(DB_OK, db->getQueryResultCount(q, count));
    EXPECT_EQ(7u, count);
    EXPECT_EQ(10, q.getTestSpec(0).getResMax());
    EXPECT_EQ(5, q.getTestSpec(0).getResFirst());
    db->close();
}

TEST(TwDatabase, RecordFormOfAMissingPathLeavesTheRecord) {
    ScratchDir dir;
    auto sqlite = sqliteDb(dir);
    sqlite->open();
    TwMemDatabase mem;
    mem.open();
    for (TwDatabase* db : std::vector<TwDatabase*>{sqlite.get(), &mem}) {
        TwRecord r = object(u"TwDatastoreObject", u"/tw/5/kept");
        EXPECT_EQ(DB_NOT_FOUND, db->getRecord(TwPath(u"/tw/5/none"), r, nullptr));
        TwPath p;
        r.get("p", p);
        EXPECT_EQ(TwPath(u"/tw/5/kept"), p);
    }
    sqlite->close();
    mem.close();
}

// A record of one int field is 60 bytes; the table of contents' first slot is at 27. Pointing it
// past the end must be refused by the record form, whichever mode the database is in.
TEST(TwDatabase, StoredRecordWithABadBlockOffsetIsRefusedInEveryMode) {
    for (bool server : {false, true}) {
        ScratchDir dir;
        auto sqlite = sqliteDb(dir);
        TwMemDatabase mem;
        for (TwDatabase* db : std::vector<TwDatabase*>{sqlite.get(), &mem}) {
            SCOPED_TRACE(std::string(server ? "server" : "client") + (db == &mem ? " mem" : " sqlite"));
            if (server)
                db->setServerMode();
            EXPECT_EQ(server, db->isServerMode());
            db->open();
            TwRecord one;
            one.getOrAddField("a").setValue(TwValue(int64_t(1)), TwRecordField::KEEP_FLAGS);
            TwBuf packed;
            TwDatabase::packRecord(one, packed);
            ASSERT_EQ(60u, packed.length());
            std::vector<uint8_t> bytes(packed.data(), packed.data() + packed.length());
            const uint8_t outside[4] = {0, 0, 0, 60};
            std::memcpy(&bytes[27], outside, 4);
            TwBuf corrupt;
            corrupt.assign(bytes.data(), bytes.size());
            std::unique_ptr<TwTxn> txn = db->createTxn();
            ASSERT_EQ(0, txn->start());
            ASSERT_EQ(0, db->saveRecord(TwPath(u"/tw/5/bad"), corrupt, txn.get()));
            ASSERT_EQ(0, txn->commit());
            txn.reset();
            TwRecord out;
            try {
                db->getRecord(TwPath(u"/tw/5/bad"), out, nullptr);
                ADD_FAILURE() << "no exception";
            } catch (const TwRecordException& e) {
                EXPECT_EQ(u"invalid record: bad block offset", e.getMessage());
            }
            db->close();
        }
    }
}

TEST(TwDatabase, DumpQueryWritesOneDumpPerCall) {
    ScratchDir dir;
    TwMemDatabase db;
    db.open();
    const std::string file = dir.native("dump.xml");
    db.dumpQuery(nullptr, fromUtf8(file));
    EXPECT_EQ(std::string(kHead) + "</dump>\n", readFile(file));

    TwRecord r = object(u"TwDatastoreObject", u"/tw/5/a");
    ASSERT_EQ(0, db.saveRecord(TwPath(u"/tw/5/a"), r, nullptr));
    TwQuery q;
    q.setPath(TwPath(u"/tw/5"));
    q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, -1, 0);
    db.dumpQuery(&q, fromUtf8(file));
    std::ostringstream record;
    TwRecord stored;
    ASSERT_EQ(0, db.getRecord(TwPath(u"/tw/5/a"), stored, nullptr));
    stored.dumpXml(record, 1);
    const std::string text = readFile(file);
    EXPECT_EQ(std::string(kHead) + "</dump>\n" + kHead + record.str() + "</dump>\n", text);
    EXPECT_EQ(0u, record.str().find("\t<record otype=\"TwDatastoreObject\">\n"));
    EXPECT_NE(std::string::npos, record.str().find("\n\t\t<field name=\"p\""));
    EXPECT_EQ(record.str().size() - 11, record.str().rfind("\t</record>\n"));

    db.dumpQuery(&q, dir.tw("missing/dump.xml"));  // no file, no throw
    EXPECT_FALSE(dir.exists("missing"));
    db.close();
}

TEST(TwDatabase, SecondOpenRegistersNothingMore) {
    ScratchDir dir;
    auto sqlite = sqliteDb(dir);
    TwMemDatabase mem;
    TwDatabaseManager& manager = TwDatabaseManager::instance();
    for (TwDatabase* db : std::vector<TwDatabase*>{sqlite.get(), &mem}) {
        db->open();
        db->open();
        EXPECT_EQ(1u, manager.registrations(db));
        db->close();
        EXPECT_EQ(0u, manager.registrations(db));
        EXPECT_FALSE(db->isOpen());
        db->close();
        EXPECT_EQ(0u, manager.registrations(db));
    }
}

}  // namespace
