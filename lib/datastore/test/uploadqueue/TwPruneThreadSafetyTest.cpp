// Saves of file groups that prune on a server volume (with the removal requests they hand to
// the volume's task group) beside validators sharing the table of missing storage keys.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TwDatastoreSession.h"
#include "TwFileInfoValidator.h"
#include "TwFileRemovalRequest.h"
#include "TwLocalStorage.h"
#include "TwPruneTestSupport.h"
#include "TwStorage.h"

using namespace prunetest;

TEST(TwPruneThreadSafety, SavesThatPruneBesideValidators) {
    TwFileInfoValidator::clearMissingTable();
    TwLocalStorageProvider provider;
    TwStorageManager::instance()->registerProvider(u"file", &provider);
    {
        ConfiguredVolume f;
        f.configure(true);
        const int kThreads = 8;
        const int kRounds = 12;
        // Groups the validators look at: their data never exists.
        for (int t = 0; t < kThreads / 2; ++t) {
            TwRecord v = version(u"!3_1", false);
            v.set("have_local_copy", true, 0);
            v.set("storage_key", u"file://" + fromUtf8(f.dir.native("missing" + std::to_string(t))), 0);
            TwRecord group = fileGroup(fromUtf8("/tw/5/v" + std::to_string(t)).c_str(), {{u"!3_1", v}});
            ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), group, 0));
        }
        std::atomic<int64_t> clock{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const TwString path = fromUtf8((t % 2 ? "/tw/5/v" : "/tw/5/p") + std::to_string(t / 2));
                if (t % 2) {
                    TwDatastoreSession session(f.volume, lvwrite::callbackManager());
                    session.open(lvwrite::superToken());
                    for (int i = 0; i < kRounds; ++i) {
                        TwFileInfoValidator validator(TwDsId(path), u"!3_1", &session,
                                                      [&] { return clock.fetch_add(100000); });
                        validator.validate();
                    }
                    return;
                }
                // Each round saves a new group of 8 versions, whose 2 oldest are pruned and their
                // data asked to go, then saves it again whole: the filter keeps them out.
                std::vector<std::pair<TwString, TwRecord>> versions;
                for (int k = 1; k <= 8; ++k) {
                    const TwString key = u"!3_" + fromUtf8(std::to_string(k));
                    const TwString previous = k == 1 ? TwString() : u"!3_" + fromUtf8(std::to_string(k - 1));
                    versions.emplace_back(key, version(key.c_str(), true, previous.c_str()));
                }
                for (int i = 0; i < kRounds; ++i) {
                    const TwRecord group = fileGroup((path + u"_" + fromUtf8(std::to_string(i))).c_str(), versions);
                    for (int pass = 0; pass < 2; ++pass) {
                        TwRecord copy(group);
                        if (f.volume->saveRecord(lvwrite::superToken(), copy, 0) != 0)
                            ++failures;
                    }
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        f.drain();
        EXPECT_EQ(0, failures.load());
        for (int t = 0; t < kThreads / 2; ++t) {
            std::unique_ptr<TwRecord> stored =
                f.stored(TwPath(fromUtf8("/tw/5/p" + std::to_string(t) + "_" + std::to_string(kRounds - 1))));
            ASSERT_TRUE(stored);
            EXPECT_TRUE(hasVersion(*stored, u"!3_8"));
            EXPECT_FALSE(hasVersion(*stored, u"!3_1"));
            EXPECT_FALSE(hasVersion(*stored, u"!3_2"));
        }
        EXPECT_EQ(size_t(2 * kRounds * kThreads / 2), storedOfType(*f.volume, 5, TwFileRemovalRequest().getObjectType()).size());
    }
    TwStorageManager::instance()->unregisterProvider(u"file");
}
