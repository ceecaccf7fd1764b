// The record databases under real threads: reads beside an open transaction, a close racing a
// transaction start, a query listener reading back while a writer waits, and many readers with
// one writer. Scenarios that could deadlock run under a watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TwDatabaseTestSupport.h"
#include "TwSqliteGeneratorTestSupport.h"

namespace {

using namespace dbtest;
using gentest::object;

TwString pathOf(int i) { return u"/tw/5/r" + fromUtf8(std::to_string(i)); }

std::vector<TwRecord> records(int n) {
    std::vector<TwRecord> out;
    for (int i = 0; i < n; ++i)
        out.push_back(object(u"TwDatastoreObject", pathOf(i).c_str(), i + 1));
    return out;
}

TwQuery under(const char16_t* path) {
    TwQuery q;
    q.setPath(TwPath(path));
    return q;
}

TEST(TwSqliteDatabaseThreadSafety, ReadersDoNotWaitForAnOpenTransaction) {
    ScratchDir dir;
    auto db = sqliteDb(dir);
    db->open();
    saveAll(*db, records(20));
    std::unique_ptr<TwTxn> writer = db->createTxn();
    ASSERT_EQ(0, writer->start());
    ASSERT_EQ(0, db->saveRecord(TwPath(u"/tw/5/new"), object(u"TwDatastoreObject", u"/tw/5/new"), writer.get()));
    withWatchdog("readers beside a transaction", [&] {
        std::vector<std::thread> readers;
        for (int t = 0; t < 8; ++t) {
            readers.emplace_back([&, t] {
                TwBuf buf;
                EXPECT_EQ(0, db->getRecord(TwPath(pathOf(t)), buf, nullptr));
                EXPECT_EQ(1, db->getRecord(TwPath(u"/tw/5/new"), buf, nullptr));
                TwQuery q = under(u"/tw/5");
                EXPECT_EQ(20u, queryPaths(*db, q).size());
            });
        }
        for (auto& r : readers)
            r.join();
    });
    EXPECT_EQ(0, writer->commit());
}

// A close that waits for dbLock must not hold up the commit of the transaction that keeps the
// write connection, which a waiting startTxn is queued for.
TEST(TwSqliteDatabaseThreadSafety, CloseRacingAWaitingStartFinishes) {
    ScratchDir dir;
    auto db = sqliteDb(dir);
    db->open();
    withWatchdog("close racing startTxn", [&] {
        std::unique_ptr<TwTxn> holder = db->createTxn();
        ASSERT_EQ(0, holder->start());
        std::unique_ptr<TwTxn> waiting = db->createTxn();
        std::atomic<int> startStatus{-1};
        std::thread starter([&] { startStatus = waiting->start(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::thread closer([&] { db->close(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int committed = holder->commit();
        EXPECT_TRUE(committed == 0 || committed == 4) << committed;
        holder.reset();
        starter.join();
        closer.join();
        // The start found the database closed, or ran before the close detached it.
        EXPECT_TRUE(startStatus == 2 || startStatus == 0) << startStatus;
        waiting.reset();
    });
    EXPECT_FALSE(db->isOpen());
    db->open();
    std::unique_ptr<TwTxn> next = db->createTxn();
    EXPECT_EQ(0, next->start());
}

// A listener that reads the database feeding it while a writer waits for dbLock must not
// deadlock behind that writer.
TEST(TwSqliteDatabaseThreadSafety, ListenerReadsBackWhileAWriterWaits) {
    ScratchDir dir;
    auto db = sqliteDb(dir);
    db->open();
    saveAll(*db, records(5));
    struct ReadBack : TwDatabaseListener {
        explicit ReadBack(TwSqliteDatabase& d) : db(d) {}
        ~ReadBack() override {
            if (closer.joinable())
                closer.join();
        }
        void handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) override {
            if (!closer.joinable()) {
                closer = std::thread([this] { db.close(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            TwPath p;
            record->get("p", p);
            TwBuf buf;
            EXPECT_EQ(0, db.getRecord(p, buf, nullptr));
            TwQuery nested;
            nested.setPath(p);
            KeepingListener keep;
            EXPECT_EQ(0, db.executeQuery(nested, keep));
            ++seen;
        }
        TwSqliteDatabase& db;
        std::thread closer;
        int seen = 0;
    };
    withWatchdog("listener reading back", [&] {
        ReadBack listener(*db);
        TwQuery q = under(u"/tw/5");
        EXPECT_EQ(0, db->executeQuery(q, listener));
        EXPECT_EQ(5, listener.seen);
    });
    EXPECT_FALSE(db->isOpen());
}

// Beside them the database manager's checkpoint pass runs over and over.
TEST(TwSqliteDatabaseThreadSafety, FiftyReadersAndOneWriter) {
    ScratchDir dir;
    auto db = sqliteDb(dir);
    db->open();
    saveAll(*db, records(10));
    withWatchdog("50 readers and a writer", [&] {
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            for (int round = 0; round < 20; ++round) {
                std::unique_ptr<TwTxn> txn = db->createTxn();
                EXPECT_EQ(0, txn->start());
                for (int i = 0; i < 10; ++i)
                    EXPECT_EQ(0, db->saveRecord(TwPath(pathOf(100 + round * 10 + i)),
                                                object(u"TwDatastoreObject", pathOf(100 + round * 10 + i).c_str()),
                                                txn.get()));
                EXPECT_EQ(0, txn->commit());
            }
            writing = false;
        });
        std::thread checkpointer([&] {
            while (writing)
                TwDatabaseManager::instance().checkpointDatabases();
        });
        std::vector<std::thread> readers;
        for (int t = 0; t < 50; ++t) {
            readers.emplace_back([&, t] {
                size_t last = 0;
                for (int n = 0; n < 5 || writing; ++n) {
                    TwBuf buf;
                    EXPECT_EQ(0, db->getRecord(TwPath(pathOf(t % 10)), buf, nullptr));
                    TwQuery q = under(u"/tw/5");
                    const size_t now = queryPaths(*db, q).size();
                    EXPECT_GE(now, last);  // committed batches only ever add
                    EXPECT_EQ(0u, now % 10);
                    last = now;
                }
            });
        }
        writer.join();
        checkpointer.join();
        for (auto& r : readers)
            r.join();
    });
    TwQuery all = under(u"/tw/5");
    EXPECT_EQ(210u, queryPaths(*db, all).size());
}

TEST(TwMemDatabaseThreadSafety, EightThreads) {
    TwMemDatabase db;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const TwString p = u"/t" + fromUtf8(std::to_string(t)) + u"/" + fromUtf8(std::to_string(i));
                EXPECT_EQ(0, db.saveRecord(TwPath(p), object(u"TwDatastoreObject", p.c_str()), nullptr));
                TwBuf buf;
                EXPECT_EQ(0, db.getRecord(TwPath(p), buf, nullptr));
                if (i % 20 == 0) {
                    TwQuery q = under((u"/t" + fromUtf8(std::to_string(t))).c_str());
                    EXPECT_EQ(size_t(i / 2 + 1), queryPaths(db, q).size());
                }
                if (i % 2) {
                    EXPECT_EQ(0, db.remove(TwPath(p), nullptr));
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(800u, db.getRecordCount());
}

}  // namespace
