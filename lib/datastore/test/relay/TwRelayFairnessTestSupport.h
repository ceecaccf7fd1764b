#pragma once
// Relay tasks for the fairness tests: each records when it ran and when it was deleted, may
// wait at a gate before it hands its work on, and may return without its finished notice.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwMetric.h"
#include "TwTestSupport.h"
#include "TwVolumeRelayBucketTaskQueueManager.h"
#include "TwVolumeRelayFairnessModule.h"
#include "TwVolumeServerThreadPool.h"

namespace fairtest {

// A gate that tasks wait at until it opens.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        changed.notify_all();
    }
};

// The names of the tasks in the order they ran, and how many were made and deleted.
struct Journal {
    twtest::LineStore ran;
    std::atomic<int> created{0};
    std::atomic<int> deleted{0};
    void add(const std::string& name) { ran.add(name); }
    std::vector<std::string> snapshot() { return ran.snapshot(); }
    bool hasRun(const std::string& name) {
        auto r = snapshot();
        return std::find(r.begin(), r.end(), name) != r.end();
    }
};

class JournalTask : public TwVolumeRelayTask {
public:
    enum Ending { NOTIFY, RETURN_EARLY };
    JournalTask(Journal& journal, std::string name, int32_t bucket, bool search = false, Gate* gate = nullptr,
                Ending ending = NOTIFY, TwThreadTaskManager* pool = nullptr)
        : TwVolumeRelayTask(bucket, nullptr, search,
                            pool ? pool
                                 : (search ? TwVolumeServerSearchThreadPool::instance()
                                           : TwVolumeServerThreadPool::instance())),
          m_journal(journal), m_name(std::move(name)), m_gate(gate), m_ending(ending) {
        ++m_journal.created;
    }
    ~JournalTask() override { ++m_journal.deleted; }
    void execute() override {
        m_journal.add(m_name);
        if (m_gate)
            m_gate->wait();
        if (m_ending == NOTIFY)
            notifyFinished();
    }

private:
    Journal& m_journal;
    std::string m_name;
    Gate* m_gate;
    Ending m_ending;
};

// The value of the first registered metric of the name (the fairness module registers first).
inline uint64_t gauge(const std::string& name) {
    struct Find : TwMetricVisitor {
        std::string name;
        bool found = false;
        uint64_t value = 0;
        void visit(TwMetric* m) override {
            if (!found && toUtf8(m->getPath().getText()) == name) {
                found = true;
                value = m->getValue();
            }
        }
    } find;
    find.name = name;
    TwMetricManager::instance().visitAll(find);
    return find.value;
}

// Waits until the module holds nothing and both bucket queue managers have no slot taken.
inline bool settled(uint64_t held = 0) {
    TwVolumeRelayFairnessModule* module = TwVolumeRelayFairnessModule::instance();
    return test::waitFor([&] {
        return module->getTasksHeld() == held && gauge("gauge:/fairness/bucket/outstanding_tasks") == 0 &&
               gauge("gauge:/fairness/search/bucket/outstanding_tasks") == 0;
    });
}

// Keys of the tests' own channels, far from any relay server's serial number.
inline uint32_t testKeyLow() {
    static std::atomic<uint32_t> next{0x70000000};
    return ++next;
}

}  // namespace fairtest
