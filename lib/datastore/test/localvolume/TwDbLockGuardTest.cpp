// The database lock guard over a SQLite database (which locks itself: nothing is taken) and
// over the in-memory database (readers share the lock, a writer holds it alone and a waiting
// writer holds back new readers), and its release when an exception leaves its scope.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TwDatabaseTestSupport.h"
#include "TwDbLockGuard.h"
#include "TwRwPriorityMutex.h"

namespace {

// A volume as the guard sees it.
class Volume : public TwDbLockOwner {
public:
    explicit Volume(TwDatabase* database) : m_database(database) {}
    TwDatabase* getDatabase() const override { return m_database; }
    TwRwPriorityMutex& getDbLock() override { return lock; }
    TwRwPriorityMutex lock;

private:
    TwDatabase* m_database;
};

TEST(DbLockGuard, OverSqliteNothingIsTaken) {
    ScratchDir dir;
    std::unique_ptr<TwSqliteDatabase> db = dbtest::sqliteDb(dir);
    db->open();
    Volume volume(db.get());
    {
        TwDbLockGuard write(volume, true);
        TwDbLockGuard alsoWrite(volume, true, 1);
        TwDbLockGuard read(volume, false);
        EXPECT_FALSE(write.isHeld());
        EXPECT_FALSE(read.isHeld());
        EXPECT_EQ(volume.lock.getRefCount(), 0);
    }
    EXPECT_EQ(volume.lock.getRefCount(), 0) << "nothing is released either";
    db->close();
}

TEST(DbLockGuardThreadSafety, InMemoryReadersShareAndAWriterExcludes) {
    TwMemDatabase db;
    Volume volume(&db);
    std::mutex orderLock;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(orderLock);
        order.push_back(what);
    };

    auto first = std::make_unique<TwDbLockGuard>(volume, false);
    auto second = std::make_unique<TwDbLockGuard>(volume, false);
    EXPECT_TRUE(first->isHeld());
    EXPECT_EQ(volume.lock.getRefCount(), 2) << "readers share the lock";

    std::atomic<bool> writing{false};
    std::thread writer([&] {
        TwDbLockGuard guard(volume, true);
        writing = true;
        note("writer");
        EXPECT_EQ(volume.lock.getRefCount(), -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        note("writer done");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writing) << "the writer waits for the readers";

    std::thread lateReader([&] {
        TwDbLockGuard guard(volume, false);
        note("late reader");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> g(orderLock);
        EXPECT_TRUE(order.empty()) << "a waiting writer holds back a new reader";
    }
    first.reset();
    second.reset();
    writer.join();
    lateReader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer done", "late reader"}));
    EXPECT_EQ(volume.lock.getRefCount(), 0);
}

TEST(DbLockGuard, AnExceptionReleasesTheLock) {
    TwMemDatabase db;
    TwRwPriorityMutex lock;
    EXPECT_THROW(
        {
            TwDbLockGuard guard(&db, lock, true, 1);
            EXPECT_EQ(lock.getRefCount(), -1);
            throw std::runtime_error("write failed");
        },
        std::runtime_error);
    EXPECT_EQ(lock.getRefCount(), 0);
    TwDbLockGuard next(&db, lock, true);
    EXPECT_TRUE(next.isHeld()) << "the next write goes through";
}

TEST(DbLockGuard, AVolumeWithoutADatabaseTakesTheLock) {
    Volume volume(nullptr);
    TwDbLockGuard guard(volume, false);
    EXPECT_TRUE(guard.isHeld());
    EXPECT_EQ(volume.lock.getRefCount(), 1);
}

}  // namespace
