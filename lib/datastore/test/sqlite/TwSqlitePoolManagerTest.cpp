// The connection pool: waiting at the maximum, reuse, labels, failed opens, the refusal of a
// wait that could never end, and readers beside a writer's open transaction on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "TestSupport.h"
#include "TwCountdown.h"
#include "TwException.h"
#include "TwSqlitePoolManager.h"
#include "TwSqliteTestSupport.h"
#include "TwTestSupport.h"

namespace {

using namespace sqlitetest;

const char* const kCategory = "datastore.sqlite.pool";

std::shared_ptr<TwSqlitePoolManager> pool(const ScratchDir& dir, const char16_t* name, uint32_t maximum) {
    return std::make_shared<TwSqlitePoolManager>(name, dir.tw("db"), u"store.sqlite", kOpenFlags, maximum);
}

bool logged(const twtest::MessageCapture& log, const std::string& text) {
    for (const auto& m : log.messages())
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(TwSqlitePoolManager, WritePoolMakesTheSecondCallerWaitForTheSameConnection) {
    ScratchDir dir;
    auto write = pool(dir, u"write", 1);
    twtest::MessageCapture log(kCategory, TW_LEVEL_DEBUG1);
    auto first = write->acquire();
    EXPECT_EQ(u"write1", first->getLabel());
    auto second = std::async(std::launch::async, [&] { return write->acquire(); });
    EXPECT_TRUE(test::waitFor([&] { return logged(log, "waiting for connection ...1 write"); }));
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(100)));
    write->release(first);
    EXPECT_EQ(first, second.get());
    EXPECT_EQ(1, write->getConnectionCount());
}

TEST(TwSqlitePoolManager, ReadPoolOpensFiftyAndMakesTheFiftyFirstWait) {
    ScratchDir dir;
    auto read = pool(dir, u"read", 50);
    twtest::MessageCapture log(kCategory, TW_LEVEL_DEBUG1);
    std::vector<std::shared_ptr<TwSqliteConnection>> held;
    for (int i = 1; i <= 50; ++i) {
        held.push_back(read->acquire());
        EXPECT_EQ(u"read" + fromUtf8(std::to_string(i)), held.back()->getLabel());
    }
    EXPECT_FALSE(logged(log, "waiting for connection"));
    auto fiftyFirst = std::async(std::launch::async, [&] { return read->acquire(); });
    EXPECT_TRUE(test::waitFor([&] { return logged(log, "waiting for connection ...50 read"); }));
    read->release(held[7]);
    EXPECT_EQ(held[7], fiftyFirst.get());
    EXPECT_EQ(50, read->getConnectionCount());
}

TEST(TwSqlitePoolManager, ReuseTakesTheConnectionReleasedLast) {
    ScratchDir dir;
    auto read = pool(dir, u"read", 50);
    auto a = read->acquire();
    auto b = read->acquire();
    read->release(a);
    read->release(b);
    EXPECT_EQ(b, read->acquire());
    EXPECT_EQ(a, read->acquire());
    EXPECT_EQ(u"read3", read->acquire()->getLabel());
}

TEST(TwSqlitePoolManager, FailedOpenReachesTheCallerAndLeavesTheListsAlone) {
    ScratchDir dir;
    dir.write("db", "a file where the folder belongs");
    auto read = pool(dir, u"read", 50);
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    EXPECT_THROW(read->acquire(), TwSqliteException);
    EXPECT_TRUE(logged(log, "exception in TwSqlitePoolManager::acquire"));
    EXPECT_EQ(0u, read->getFreeCount());
    EXPECT_EQ(0u, read->getInUseCount());
    std::remove(dir.native("db").c_str());
    auto c = read->acquire();
    EXPECT_EQ(u"read2", c->getLabel());
    EXPECT_EQ(1u, read->getInUseCount());
}

TEST(TwSqlitePoolManager, ThreadHoldingTheOnlyConnectionIsRefusedInsteadOfWaitingForEver) {
    ScratchDir dir;
    auto write = pool(dir, u"write", 1);
    auto held = write->acquire();
    EXPECT_THROW(write->acquire(), TwSqliteException);
    EXPECT_EQ(1u, write->getInUseCount());
    write->release(held);
    EXPECT_EQ(held, write->acquire());
}

TEST(TwSqlitePoolManager, PooledConnectionGivesBackAndKeepsThePoolAlive) {
    ScratchDir dir;
    auto write = pool(dir, u"write", 1);
    std::weak_ptr<TwSqlitePoolManager> watch = write;
    {
        TwPooledConnection holder;
        holder.acquire(write);
        ASSERT_NE(nullptr, holder.get());
        write.reset();
        EXPECT_FALSE(watch.expired());
        holder.release();
        EXPECT_EQ(nullptr, holder.get());
        holder.release();
        holder.acquire(watch.lock());
        EXPECT_EQ(1u, watch.lock()->getInUseCount());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(TwSqlitePoolManagerThreadSafety, ReadersDoNotWaitForAnOpenWriteTransaction) {
    ScratchDir dir;
    auto read = pool(dir, u"read", 50);
    auto write = pool(dir, u"write", 1);
    auto writer = write->acquire();
    ASSERT_EQ(0, writer->executeStatements("CREATE TABLE IF NOT EXISTS TwBase (id INTEGER PRIMARY KEY "
                                           "AUTOINCREMENT,p TEXT NOT NULL,data BLOB NOT NULL);"));
    int64_t id = -1;
    ASSERT_EQ(0, writer->insertBaseTable(id, TwDsId(u"/tw/1/old"), bytesOf(objectRecord(u"/tw/1/old", 1))));
    ASSERT_EQ(0, writer->beginTxn());
    for (int i = 0; i < 3; ++i) {
        id = -1;
        const std::u16string path = u"/tw/1/new" + fromUtf8(std::to_string(i));
        ASSERT_EQ(0, writer->insertBaseTable(id, TwDsId(path), bytesOf(objectRecord(path, 2))));
    }

    twtest::MessageCapture log("datastore.sqlite.connection", TW_LEVEL_DEBUG2);
    const int readers = 50;
    TwCountdown done;
    done.reset(readers);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            try {
                TwPooledConnection holder;
                holder.acquire(read);
                int64_t found = -1;
                if (holder.get()->getBaseTableID(TwDsId(u"/tw/1/old"), found) != 0)
                    ++failures;
                for (int i = 0; i < 3; ++i)
                    if (holder.get()->getBaseTableID(TwDsId(u"/tw/1/new" + fromUtf8(std::to_string(i))), found) != 1)
                        ++failures;
            } catch (const TwException&) {
                ++failures;
            }
            done.countDown();
        });
    }
    // Every reader finishes while the transaction is still open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.getCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, done.getCount());
    EXPECT_EQ(0, writer->commitTxn());
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(logged(log, "callback == incr"));

    auto after = read->acquire();
    int64_t found = -1;
    EXPECT_EQ(0, after->getBaseTableID(TwDsId(u"/tw/1/new2"), found));
    write->release(writer);
}

}  // namespace
