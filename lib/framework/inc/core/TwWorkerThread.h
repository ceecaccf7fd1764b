#pragma once
// A single dedicated worker thread that sleeps on a counting semaphore and handles one unit of
// work per release, until it is told to stop at once or to stop once its work is done.
//
// The queue belongs to the derived class, which reports its length (pendingCount) and handles
// one unit (runOne). TwWorkerThread<Task> is the usual derived class: a queue of owned tasks.
//
// A derived class must stop the thread in its own destructor (stopWhenDrained or
// stopNowAndJoin): once it is destroyed, the thread may no longer call its functions.
// TwWorkerThread<Task> does so.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class TwWorkerThreadBase {
public:
    TwWorkerThreadBase();
    virtual ~TwWorkerThreadBase();
    TwWorkerThreadBase(const TwWorkerThreadBase&) = delete;
    TwWorkerThreadBase& operator=(const TwWorkerThreadBase&) = delete;

    // The number of units waiting; read under getLock().
    virtual int pendingCount() = 0;
    // Handles the next unit, if any (called without the lock held, and with an empty queue
    // when a wake-up meets no work).
    virtual void runOne() = 0;

    // Creates the thread and releases the semaphore once per unit already waiting. False when
    // the thread is running already, or when it cannot be created (logged; not running then).
    bool start();
    // One release of the semaphore when running: call after queuing one unit.
    void wake();
    // The thread ends at its next wake-up; work still queued stays queued. Does not wait.
    void stopNow();
    void stopNowAndJoin();
    // The thread handles everything queued, then ends; returns when it has ended.
    void stopWhenDrained();
    // Waits for the thread to end (not when called on the thread itself, which then ends at
    // its next wake-up), then clears running.
    void join();

    bool isRunning() const;
    // The recursive lock that guards the flags and the derived class's queue.
    std::recursive_mutex& getLock() const { return m_lock; }

protected:
    // Logs that a queue was destroyed with units that never ran.
    static void reportDiscarded(size_t count);

private:
    class Semaphore {
    public:
        void release();
        void acquire();

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        int32_t m_count = 0;  // at most 2147483647
    };

    void threadBody(uint64_t generation);
    // Ends a thread left over by a join on the thread itself.
    void endLeftoverThread();

    mutable std::recursive_mutex m_lock;
    Semaphore m_semaphore;
    std::thread m_thread;
    std::thread::id m_threadId;
    std::mutex m_joinLock;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopNow{false};
    std::atomic<bool> m_stopWhenDrained{false};
    // Counts the threads started, so that a thread left over from an earlier start ends.
    std::atomic<uint64_t> m_generation{0};
};

// A worker thread over a first-in first-out queue of owned tasks; Task has `void execute()`.
template <class Task>
class TwWorkerThread : public TwWorkerThreadBase {
public:
    TwWorkerThread() = default;
    // Runs every task still queued when the thread is running, waits for it to end, then
    // destroys (and reports) tasks that never ran because the thread was stopped at once.
    ~TwWorkerThread() override {
        stopWhenDrained();
        endDiscarded();
    }

    // Takes ownership; a null task is ignored.
    void enqueue(std::unique_ptr<Task> task) {
        if (!task)
            return;
        std::lock_guard<std::recursive_mutex> g(getLock());
        m_queue.push_back(std::move(task));
        wake();
    }

    int pendingCount() override {
        std::lock_guard<std::recursive_mutex> g(getLock());
        return static_cast<int>(m_queue.size());
    }

    // Runs the front task outside the lock, then removes and destroys it under the lock (also
    // when it throws, so that a failing task is not run again).
    void runOne() override {
        Task* task;
        {
            std::lock_guard<std::recursive_mutex> g(getLock());
            if (m_queue.empty())
                return;
            task = m_queue.front().get();
        }
        struct Remove {
            TwWorkerThread* self;
            ~Remove() {
                std::unique_ptr<Task> done;
                {
                    std::lock_guard<std::recursive_mutex> g(self->getLock());
                    done = std::move(self->m_queue.front());
                    self->m_queue.pop_front();
                }
            }
        } remove{this};
        task->execute();
    }

private:
    void endDiscarded() {
        std::deque<std::unique_ptr<Task>> left;
        {
            std::lock_guard<std::recursive_mutex> g(getLock());
            left.swap(m_queue);
        }
        if (!left.empty())
            reportDiscarded(left.size());
    }

    std::deque<std::unique_ptr<Task>> m_queue;
};
