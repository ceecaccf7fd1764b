#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwRwPriorityMutex.h"
#include "TwTaskGroup.h"

namespace {

// Watches the lock's debug lines to see who waits.
class TwRwPriorityMutexTest : public ::testing::Test {
protected:
    TwRwPriorityMutexTest() : m_capture("framework.rw_priority_mutex", TW_LEVEL_DEBUG2) {}
    // Waits until the n-th "wait" line of that kind and priority has been written.
    bool waiting(const char* kind, int32_t priority, size_t n = 1) {
        std::string text = std::string(kind) + ": wait, priority = " + std::to_string(priority);
        return test::waitFor([&] { return m_capture.count(text) >= n; });
    }
    test::LogCapture m_capture;
    TwRwPriorityMutex m_lock;
};

TEST_F(TwRwPriorityMutexTest, WriterWaitingAtHighPriorityHoldsBackReadersOfBothPriorities) {
    m_lock.acquireRead(1);
    std::atomic<bool> writerIn{false}, reader0In{false}, reader1In{false};
    std::thread writer([&] {
        m_lock.acquireWrite(0);
        writerIn = true;
        m_lock.release();
    });
    ASSERT_TRUE(waiting("acquireWrite", 0));
    std::thread r0([&] {
        m_lock.acquireRead(0);
        reader0In = true;
        m_lock.release();
    });
    std::thread r1([&] {
        m_lock.acquireRead(1);
        reader1In = true;
        m_lock.release();
    });
    ASSERT_TRUE(waiting("acquireRead", 0));
    ASSERT_TRUE(waiting("acquireRead", 1));
    EXPECT_FALSE(reader0In);
    EXPECT_FALSE(reader1In);
    m_lock.release();
    writer.join();
    r0.join();
    r1.join();
    EXPECT_TRUE(writerIn && reader0In && reader1In);
    EXPECT_EQ(m_lock.getRefCount(), 0);
}

TEST_F(TwRwPriorityMutexTest, WriterWaitingAtLowPriorityLetsHighPriorityReadersIn) {
    m_lock.acquireRead(1);
    std::thread writer([&] {
        m_lock.acquireWrite(1);
        m_lock.release();
    });
    ASSERT_TRUE(waiting("acquireWrite", 1));
    m_lock.acquireRead(0);  // enters beside the holding reader
    EXPECT_EQ(m_lock.getRefCount(), 2);
    std::atomic<bool> lowReaderIn{false};
    std::thread r1([&] {
        m_lock.acquireRead(1);
        lowReaderIn = true;
        m_lock.release();
    });
    ASSERT_TRUE(waiting("acquireRead", 1));
    EXPECT_FALSE(lowReaderIn);
    m_lock.release();
    m_lock.release();
    writer.join();
    r1.join();
    EXPECT_TRUE(lowReaderIn);
}

TEST_F(TwRwPriorityMutexTest, LastReaderWakesOneHighPriorityWriterAndNobodyElse) {
    m_lock.acquireRead(0);
    std::atomic<int> writersIn{0};
    std::atomic<bool> readerIn{false};
    TwCountdown holdWriter(1);
    auto writerBody = [&] {
        m_lock.acquireWrite(0);
        ++writersIn;
        holdWriter.wait();
        m_lock.release();
    };
    std::thread w1(writerBody), w2(writerBody);
    ASSERT_TRUE(waiting("acquireWrite", 0, 2));
    std::thread r1([&] {
        m_lock.acquireRead(1);
        readerIn = true;
        m_lock.release();
    });
    ASSERT_TRUE(waiting("acquireRead", 1));
    m_lock.release();
    ASSERT_TRUE(test::waitFor([&] { return writersIn == 1; }));
    EXPECT_EQ(m_capture.count("release: signal write, priority = 0"), 1u);
    EXPECT_EQ(m_capture.count("release: signal read"), 0u);
    EXPECT_FALSE(readerIn);
    holdWriter.countDown();
    w1.join();
    w2.join();
    r1.join();
    EXPECT_EQ(writersIn, 2);
    EXPECT_TRUE(readerIn);
}

TEST_F(TwRwPriorityMutexTest, WriterReleaseWakesHighPriorityReadersBeforeALowPriorityWriter) {
    m_lock.acquireWrite(0);
    std::atomic<int> readersIn{0};
    std::atomic<bool> writerIn{false};
    TwCountdown holdReaders(1);
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            m_lock.acquireRead(0);
            ++readersIn;
            holdReaders.wait();
            m_lock.release();
        });
    ASSERT_TRUE(waiting("acquireRead", 0, 2));
    std::thread writer([&] {
        m_lock.acquireWrite(1);
        writerIn = true;
        m_lock.release();
    });
    ASSERT_TRUE(waiting("acquireWrite", 1));
    m_lock.release();
    ASSERT_TRUE(test::waitFor([&] { return readersIn == 2; }));
    EXPECT_FALSE(writerIn);
    holdReaders.countDown();
    for (auto& r : readers)
        r.join();
    writer.join();
    EXPECT_TRUE(writerIn);
}

TEST_F(TwRwPriorityMutexTest, ReleasingAFreeLockIsLoggedAndHarmless) {
    m_lock.release();
    EXPECT_TRUE(m_capture.contains("Unable to release lock because nothing was locked"));
    EXPECT_EQ(m_lock.getRefCount(), 0);
    m_lock.acquireRead(0);
    m_lock.acquireRead(1);
    EXPECT_EQ(m_lock.getRefCount(), 2);
    m_lock.release();
    m_lock.release();
    m_lock.acquireWrite(1);
    EXPECT_EQ(m_lock.getRefCount(), -1);
    m_lock.release();
}

TEST(TwRwPriorityMutexThreadSafety, NoWriterStarvesUnderAStreamOfReaders) {
    // A priority-0 writer against readers of both priorities, a priority-1 writer against
    // priority-1 readers (priority-0 readers may overtake it by design).
    struct Phase {
        int32_t writerPriority;
        int32_t readerPriorities[2];
    } phases[] = {{0, {0, 1}}, {1, {1, 1}}};
    for (const Phase& phase : phases) {
        TwRwPriorityMutex lock;
        std::atomic<bool> stop{false};
        std::atomic<long> reads{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i)
            readers.emplace_back([&, i] {
                while (!stop) {
                    TwRwPriorityGuard g(lock, TwRwPriorityGuard::READ, phase.readerPriorities[i % 2]);
                    ++reads;
                }
            });
        ASSERT_TRUE(test::waitFor([&] { return reads > 1000; }));
        int shared = 0;
        for (int round = 0; round < 50; ++round) {
            TwRwPriorityGuard g(lock, TwRwPriorityGuard::WRITE, phase.writerPriority);
            ++shared;
        }
        stop = true;
        for (auto& r : readers)
            r.join();
        EXPECT_EQ(shared, 50);
    }
}

TEST(TwMessageChannelExistsStatusHolder, GuardsUntilTheChannelIsCleared) {
    TwThreadTaskManager mgr(u"channel");
    auto group = std::make_shared<TwTaskGroup>(true, true, &mgr);
    auto holder = std::make_shared<TwMessageChannelExistsStatusHolder>(group);
    std::weak_ptr<TwTaskGroup> weakGroup = group;
    group.reset();

    auto g1 = holder->lockIfExists();
    auto g2 = holder->lockIfExists();
    ASSERT_TRUE(g1 && g2);
    std::atomic<bool> cleared{false};
    std::thread closer([&] {
        holder->clearExists();
        cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cleared);
    g1.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(cleared);
    g2.reset();
    closer.join();
    EXPECT_TRUE(cleared);
    EXPECT_EQ(holder->lockIfExists(), nullptr);

    // A holder that outlives its channel keeps the channel's task group alive.
    EXPECT_FALSE(weakGroup.expired());
    holder.reset();
    EXPECT_TRUE(weakGroup.expired());
}

}  // namespace
