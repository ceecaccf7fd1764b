// Sessions used from eight threads at once, blocking and with listeners, some calls parked on
// the lookup thread, while the volume manager maps buckets, mounts volumes at buckets and a
// shared session is bound to a fixed volume and unbound again.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TwSessionTestSupport.h"

namespace {

using sessiontest::Answers;
using sessiontest::superToken;

TEST(TwDatastoreSessionThreadSafety, SessionsRunWhileBucketsAreMappedAndVolumesBound) {
    sessiontest::Volumes volumes;
    twtest::MessageCapture sessionLog("datastore.datastore_session", TW_LEVEL_ERROR);
    twtest::MessageCapture volumeLog("datastore.local_volume", TW_LEVEL_ERROR);
    twtest::MessageCapture managerLog("datastore.volume_manager", TW_LEVEL_ERROR);
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    for (uint32_t user = 200; user < 200 + kThreads * kRounds; ++user)
        volumes.owners.addUser(user, 9);

    TwDatastoreSession shared(volumes.manager, TwThreadTaskManager::instance());
    shared.open(superToken());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};

    // The manager's own work beside the sessions: mapping buckets ahead of them, mounting the
    // user volume at buckets of its own, and binding and unbinding the shared session.
    std::thread mapper([&] {
        for (int32_t bucket = 200; bucket < 200 + kThreads * kRounds && !stop; bucket += 3)
            if (!volumes.manager.mapBucket(bucket))
                ++failures;
    });
    std::thread mounter([&] {
        for (int32_t bucket = 1000; bucket < 1100 && !stop; ++bucket)
            volumes.manager.mount(TwDsIdManager::instance().getWorkingDsId(bucket), volumes.users);
    });
    std::thread binder([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            shared.setVolume(i % 2 ? nullptr : volumes.users);
            std::this_thread::yield();
        }
    });

    // The sessions outlive their parked calls (a session that goes first answers them with
    // their failure). A listener serves one request at a time: each call has its own.
    std::vector<std::vector<std::unique_ptr<Answers>>> answers(kThreads);
    std::vector<std::unique_ptr<TwDatastoreSession>> sessions;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < 2 * kRounds; ++i)
            answers[t].push_back(std::make_unique<Answers>());
        sessions.push_back(std::make_unique<TwDatastoreSession>(volumes.manager, TwThreadTaskManager::instance()));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            TwDatastoreSession& session = *sessions[t];
            session.open(superToken());
            for (int round = 0; round < kRounds; ++round) {
                const std::string bucket = std::to_string(200 + t * kRounds + round);
                const TwString own = fromUtf8("/tw/" + bucket + "/own");
                // Parked or direct, whichever the mapper left it.
                session.incrCounterAsync(TwPath(fromUtf8("/tw/" + bucket + "/count")), 1, 1,
                                         answers[t][2 * round].get());
                TwRecord record = sessiontest::record(own.c_str());
                if (session.saveRecord(record, 0) != 0)
                    ++failures;
                std::unique_ptr<TwRecord> read;
                if (shared.getRecord(TwPath(own), read) != 0)
                    ++failures;
                session.getRecordAsync(TwPath(own), answers[t][2 * round + 1].get());
            }
        });
    for (auto& w : workers)
        w.join();
    stop = true;
    mapper.join();
    mounter.join();
    binder.join();
    for (auto& perThread : answers)
        for (auto& a : perThread) {
            const auto got = a->wait(1);
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(0, got[0].status) << got[0].kind;
        }
    EXPECT_EQ(0, failures.load());
    for (auto* c : {&sessionLog, &volumeLog, &managerLog})
        for (auto& m : c->messages())
            ADD_FAILURE() << m;
}

}  // namespace
