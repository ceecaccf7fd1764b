// A volume database migration killed with SIGKILL at random moments: while records are copied,
// and before or inside each step of the swap. After each kill a new start ends at the current
// revision with every record and a sound SQLite file, read back with the sqlite3 tool.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "TwClientVolumeDbSchema.h"
#include "TwDatabaseTestSupport.h"
#include "TwSqliteGeneratorTestSupport.h"

namespace {

using namespace dbtest;
using Step = TwClientDbSchemaCore::Step;

const int kRecords = 30000;
const int kTrials = 20;
// Trials that run at the same time.
const int kParallel = 4;

// Where a trial's child is stopped: at a record of the copy, or at a step of the swap.
struct Plan {
    bool duringCopy;
    int record;   // duringCopy: the progress count at which the kill is due
    Step step;    // otherwise: the step at which the kill is due
    bool paused;  // the child waits at that point (else it runs on and is killed a moment later)
    int delayMicros;
};

// Tells the parent through the pipe when the chosen point is reached.
class Trigger : public TwPlatformEventListener {
public:
    Trigger(const Plan& plan, int fd) : m_plan(plan), m_fd(fd) {}
    void handleEvent(const TwPlatformEvent* event, int32_t) override {
        auto* e = dynamic_cast<const TwClientVolumeMigrationProgressEvent*>(event);
        if (m_plan.duringCopy && e && e->state == 1 && e->count == m_plan.record)
            fire();
    }
    void onStep(Step step) {
        if (!m_plan.duringCopy && step == m_plan.step)
            fire();
    }

private:
    void fire() {
        (void)!::write(m_fd, "x", 1);
        if (m_plan.paused)
            for (;;)
                ::pause();
    }
    Plan m_plan;
    int m_fd;
};

void runChild(const Plan& plan, const TwPath& directory, int fd) {
    Trigger trigger(plan, fd);
    TwPlatformEventManager::instance().addListener(&trigger);
    TwClientDbSchemaCore::setStepObserver([&](Step s) { trigger.onStep(s); });
    try {
        TwClientVolumeDbSchema().initDb(directory)->close();
    } catch (...) {
        ::_exit(2);
    }
    ::_exit(0);
}

TEST(TwClientVolumeDbSchema, KilledMigrationsLoseNoRecord) {
    // No checkpoint thread may hold the manager's lock at a fork.
    TwDatabaseManager::instance().stopCheckpointing();
    ScratchDir dir;
    {
        auto db = sqliteDb(dir, "template");
        db->open();
        std::vector<TwRecord> records;
        records.reserve(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            const TwString path = u"/tw/5/r" + fromUtf8(std::to_string(i));
            records.push_back(gentest::object(u"TwDatastoreObject", path.c_str(), i + 1));
        }
        saveAll(*db, records);
        db->close();
    }
    const std::string allPaths = cli(dir, dbFileOf(dir, "template"), "SELECT p FROM TwBase ORDER BY p;");
    ASSERT_EQ(size_t(kRecords), size_t(std::count(allPaths.begin(), allPaths.end(), '\n')));

    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const Step steps[] = {Step::STEP_SWAP_REMOVE_OLD_SWAP, Step::STEP_SWAP_MOVE_OLD, Step::STEP_SWAP_MOVE_NEW,
                          Step::STEP_SWAP_REMOVE_SWAP};
    std::vector<Plan> plans(kTrials);
    for (int trial = 0; trial < kTrials; ++trial) {
        // Four trials during the copy, then four per swap step: two stopped just before the
        // step, two killed a random moment after it began.
        Plan& plan = plans[trial];
        plan.duringCopy = trial < 4;
        plan.record = std::uniform_int_distribution<int>(0, kRecords - 1)(random);
        plan.step = steps[(trial / 4 + 3) % 4];
        plan.paused = plan.duringCopy || trial % 2 == 0;
        plan.delayMicros = std::uniform_int_distribution<int>(0, 3000)(random);
    }
    auto describe = [&](int trial) {
        const Plan& plan = plans[trial];
        return "trial " + std::to_string(trial) +
               (plan.duringCopy ? " at record " + std::to_string(plan.record)
                                : " at step " + std::to_string(int(plan.step)) +
                                      (plan.paused ? " (stopped)" : " + " + std::to_string(plan.delayMicros) + "us"));
    };
    auto directoryOf = [&](int trial) { return TwPath(dir.tw("trial" + std::to_string(trial) + "/lvol.db"), u'/'); };

    // Trials run kParallel at a time, each in a folder and processes of its own: the migrating
    // child that is killed, then a child that starts again from what the kill left.
    int missingAtRestart = 0;
    for (int first = 0; first < kTrials; first += kParallel) {
        const int last = std::min(kTrials, first + kParallel);
        std::vector<pid_t> children;
        std::vector<int> pipes;
        for (int trial = first; trial < last; ++trial) {
            const std::string folder = "trial" + std::to_string(trial);
            dir.mkdirs(folder);
            std::filesystem::copy(dir.native("template"), dir.native(folder + "/lvol.db"),
                                  std::filesystem::copy_options::recursive);
            if (plans[trial].step == Step::STEP_SWAP_REMOVE_OLD_SWAP && !plans[trial].duringCopy) {
                // A swap folder left by an earlier run, big enough to be killed while removing it.
                dir.mkdirs(folder + "/lvol.db_swap");
                for (int i = 0; i < 300; ++i)
                    std::ofstream(dir.native(folder + "/lvol.db_swap/f" + std::to_string(i))) << "old";
            }
            int ready[2];
            ASSERT_EQ(0, ::pipe(ready));
            const pid_t child = ::fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                ::close(ready[0]);
                runChild(plans[trial], directoryOf(trial), ready[1]);
            }
            ::close(ready[1]);
            children.push_back(child);
            pipes.push_back(ready[0]);
        }
        // Each child is killed when it reaches its point (a moment later when it runs on).
        for (size_t done = 0; done < children.size();) {
            std::vector<pollfd> fds;
            // A closed pipe (-1) is left out by poll.
            for (int fd : pipes)
                fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 300000) <= 0) {
                // A child that never reaches its point must not hang the run.
                for (size_t i = 0; i < children.size(); ++i)
                    if (pipes[i] >= 0) {
                        ::kill(children[i], SIGKILL);
                        ::waitpid(children[i], nullptr, 0);
                    }
                FAIL() << "a migrating child did not reach its point within 300 seconds";
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if (pipes[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                const int trial = first + int(i);
                char byte = 0;
                const ssize_t got = ::read(pipes[i], &byte, 1);
                if (!plans[trial].paused)
                    std::this_thread::sleep_for(std::chrono::microseconds(plans[trial].delayMicros));
                ::kill(children[i], SIGKILL);
                int status = 0;
                ::waitpid(children[i], &status, 0);
                ::close(pipes[i]);
                pipes[i] = -1;
                ++done;
                EXPECT_EQ(1, got) << describe(trial) << ": the child ended before its point";
                // A child that ran on may have finished before the signal.
                EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << describe(trial);
            }
        }
        // The next start, for every trial of the batch at once.
        children.clear();
        for (int trial = first; trial < last; ++trial) {
            missingAtRestart += !dir.exists("trial" + std::to_string(trial) + "/lvol.db");
            const pid_t child = ::fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                try {
                    std::unique_ptr<TwDatabase> db = TwClientVolumeDbSchema().initDb(directoryOf(trial));
                    const bool current = TwClientVolumeDbSchema().getSchemaInfo(*db)->getRevision() == 1;
                    db->close();
                    ::_exit(current ? 0 : 1);
                } catch (...) {
                    ::_exit(2);
                }
            }
            children.push_back(child);
        }
        for (size_t i = 0; i < children.size(); ++i) {
            const int trial = first + int(i);
            int status = 0;
            ::waitpid(children[i], &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(trial) << ": restart failed";
            const std::string file = dir.native("trial" + std::to_string(trial) + "/lvol.db/default_db.sqlite");
            EXPECT_EQ("ok\n", cli(dir, file, "PRAGMA integrity_check;")) << describe(trial);
            EXPECT_TRUE(allPaths == cli(dir, file, "SELECT p FROM TwBase WHERE p <> '/tw/1/schema_info' ORDER BY p;"))
                << describe(trial);
            EXPECT_EQ(std::to_string(kRecords) + "\n", cli(dir, file, "SELECT count(*) FROM TwDatastoreObject;"))
                << describe(trial);
            std::filesystem::remove_all(dir.native("trial" + std::to_string(trial)));
        }
    }
    // The two stopped trials between moving D away and moving the new one in found no D.
    EXPECT_GE(missingAtRestart, 2);
}

}  // namespace
