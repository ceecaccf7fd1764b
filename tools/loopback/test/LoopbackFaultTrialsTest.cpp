// Twenty trials in a row: at a random moment (a new client's first download, the upload of a
// large file, a run of record saves) the server or a client, in turn, is killed with SIGKILL and
// restarted on its files. After each, everything converges and nothing is lost, doubled or
// damaged, and no change id goes down.
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "LoopbackFixture.h"

namespace loopback {
namespace {

const char* const kMoments[] = {"first download", "large upload", "record saves"};
const char* const kVictims[] = {"server", "client A", "client B"};
const std::string kLarge = "/tw/1234/ft_large";
constexpr size_t kLargeSize = 200 * 1024 * 1024;

class LoopbackFaultTrials : public LoopbackTest {
protected:
    // Kills the victim at the moment, then restarts it on its files.
    void killAndRestart(Client* victim) {
        if (!victim) {
            server->kill();
            ASSERT_TRUE(server->start());
        } else {
            victim->kill();
            ASSERT_TRUE(victim->startReady(server->port()));
        }
    }

    void checkAfterTrial(const std::vector<Client*>& group, const std::map<std::string, std::string>& files,
                         const std::set<std::string>& records,
                         const std::map<std::string, std::map<std::string, std::string>>& heldBefore) {
        std::vector<std::string> paths(records.begin(), records.end());
        for (const auto& [path, sha1] : files)
            paths.push_back(path);
        ASSERT_TRUE(waitForAgreement(group, paths, seconds(600)));
        // Files arrive after their records: wait for every byte.
        for (Client* c : group)
            ASSERT_TRUE(waitUntil(
                [&] {
                    const auto d = c->dump();
                    for (const auto& [path, sha1] : files)
                        if (fieldOf(d.at(path), "sha1") != sha1)
                            return false;
                    return true;
                },
                seconds(600)))
                << c->name() << " lacks file bytes";
        ASSERT_TRUE(waitForAgreement(group, paths, seconds(120)));
        for (Client* c : group) {
            SCOPED_TRACE(c->name());
            const auto d = shared(c->dump());
            // No group or record beyond the saved ones (no second group for one file).
            std::set<std::string> keys;
            for (const auto& [path, rest] : d) {
                if (path.rfind("/tw/1234/ft_", 0) == 0) {
                    EXPECT_TRUE(records.count(path) || files.count(path)) << "unexpected " << path;
                }
                for (const std::string& key : mapKeys(fieldOf(rest, "global_map"))) {
                    EXPECT_TRUE(keys.insert(key).second) << "version key twice: " << key << " in " << path;
                }
            }
            // Nothing the client held before the kill is missing.
            for (const auto& [path, rest] : heldBefore.at(c->name()))
                EXPECT_TRUE(d.count(path)) << "lost " << path;
            // Change ids never go down.
            const int64_t chid = c->chid();
            EXPECT_GE(chid, m_lastChid[c->name()]);
            m_lastChid[c->name()] = chid;
            for (const auto& [marker, value] : c->markers()) {
                EXPECT_GE(std::stoll(value), m_lastMarkers[c->name() + marker]) << marker;
                m_lastMarkers[c->name() + marker] = std::stoll(value);
            }
        }
        // Every database is sound, every stored file holds its version's bytes.
        for (const std::string& db : sqliteFilesBelow(root.path()))
            EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), "ok") << db;
        std::set<std::string> stored;
        for (const auto& e : std::filesystem::recursive_directory_iterator(server->dataDir() + "/store"))
            if (e.is_regular_file())
                stored.insert(sha1Of(e.path().string()));
        for (const auto& [path, sha1] : files)
            EXPECT_TRUE(stored.count(sha1)) << "the server stores no file with the bytes of " << path;
    }

    std::map<std::string, int64_t> m_lastChid;
    std::map<std::string, int64_t> m_lastMarkers;
};

TEST_F(LoopbackFaultTrials, TwentyKillsInTurnLoseAndDoubleNothing) {
    const char* given = std::getenv("LOOPBACK_TRIAL_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
    std::cout << "LOOPBACK_TRIAL_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    startAnnsClients();
    std::map<std::string, std::string> files;
    std::set<std::string> records{"/tw/1234/ft_base"};
    a->must(collectionLine("/tw/1234/ft_base", "base"));
    std::string large = makeFile("large-0.bin", kLargeSize, 1000);
    files[kLarge] = sha1Of(large);
    a->must(fileLine(kLarge, large), seconds(600));
    std::vector<Client*> group{a, b};
    std::map<std::string, std::map<std::string, std::string>> held;
    for (Client* c : group)
        held[c->name()] = {};
    checkAfterTrial(group, files, records, held);
    if (HasFatalFailure())
        return;

    for (int trial = 0; trial < 20; ++trial) {
        const int victimIndex = trial % 3;
        const int moment = (trial / 3 + trial) % 3;
        SCOPED_TRACE(std::string("trial ") + std::to_string(trial) + ": " + kVictims[victimIndex] + " killed at " +
                     kMoments[moment]);
        for (Client* c : group)
            held[c->name()] = shared(c->dump());
        Client* victim = victimIndex == 0 ? nullptr : victimIndex == 1 ? a : b;
        const auto delay = Millis(std::uniform_int_distribution<int>(0, 3000)(random));
        if (moment == 0) {
            // A new client's first download of everything, the large file too; a client victim
            // is the new client itself.
            Client& fresh = addClient("c" + std::to_string(trial), ann, "laptop-c" + std::to_string(trial));
            held[fresh.name()] = {};
            ASSERT_TRUE(fresh.startReady(server->port()));
            std::this_thread::sleep_for(delay);
            killAndRestart(victim ? &fresh : nullptr);
            group.push_back(&fresh);
        } else if (moment == 1) {
            large = makeFile("large-" + std::to_string(trial) + ".bin", kLargeSize, 1000 + trial);
            files[kLarge] = sha1Of(large);
            a->must(fileLine(kLarge, large), seconds(600));
            std::this_thread::sleep_for(delay);
            killAndRestart(victim);
        } else {
            for (int i = 0; i < 30; ++i) {
                const std::string path = "/tw/1234/ft_" + std::to_string(trial) + "_" + std::to_string(i);
                a->must(itemLine(path, "trial_" + std::to_string(i), "/tw/1234/ft_base"));
                records.insert(path);
            }
            std::this_thread::sleep_for(delay / 3);
            killAndRestart(victim);
        }
        if (HasFatalFailure())
            return;
        checkAfterTrial(group, files, records, held);
        if (HasFatalFailure())
            return;
        // The new client of a first-download trial has shown what it must; it stops cleanly.
        if (moment == 0) {
            EXPECT_EQ(group.back()->quit(), 0);
            group.pop_back();
        }
    }
}

}  // namespace
}  // namespace loopback
