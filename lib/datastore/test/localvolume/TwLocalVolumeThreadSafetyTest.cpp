// Many threads reading, counting, executing, opening and closing queries and notifying writes
// on one local volume while another thread closes and reopens it: no deadlock under the
// writer-preferring locks, and no race (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "TwLocalVolumeTestSupport.h"

namespace {

using namespace lvtest;

class TwLocalVolumeThreadSafety : public ::testing::TestWithParam<bool> {};

TEST_P(TwLocalVolumeThreadSafety, WorkersAndAReopeningThreadNeverBlockEachOther) {
    VolumeFixture f(GetParam(), true, 5);
    f.open();
    std::vector<TwRecord> records;
    for (int i = 0; i < 20; ++i)
        records.push_back(record(fromUtf8("/tw/12/r" + std::to_string(i))));
    records.push_back(acl(makeNumericDsId(12, 7), {{u"/tw/12/c", u"kids", 1}}));
    f.put(records);

    std::atomic<bool> stop{false};
    std::atomic<int> operations{0};
    auto worker = [&](int n) {
        const TwAuthToken user = n % 2 ? superUser() : token(7);
        while (!stop.load()) {
            try {
                std::unique_ptr<TwRecord> out;
                f.volume->getRecord(user, TwDsId(fromUtf8("/tw/12/r" + std::to_string(n))), out);
                TwQuery query;
                query.setName(u"q");
                query.setPath(TwPath(u"/tw/12", u'/'));
                query.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
                int64_t count = 0;
                f.volume->getQueryResultCount(user, query, count);
                f.volume->executeQuery(user, query);
                TwQuery open;
                open.setPath(TwPath(fromUtf8("/tw/12/r" + std::to_string(n)), u'/'));
                try {
                    f.volume->openQuery(user, open);
                    if (n == 0)
                        f.volume->notifyUpdate(records[static_cast<size_t>(operations.load() % 20)], 129, false,
                                               nullptr, nullptr);
                } catch (const TwException&) {
                }
                // As a query's own close does after a refused open: the registry never keeps a
                // query that is gone.
                f.volume->closeQuery(user, open);
            } catch (const TwException&) {
                // A volume caught between close and open may refuse: what matters is that
                // nothing hangs or races.
            }
            ++operations;
        }
    };
    std::vector<std::future<void>> workers;
    for (int n = 0; n < 8; ++n)
        workers.push_back(std::async(std::launch::async, worker, n));
    auto reopener = std::async(std::launch::async, [&] {
        for (int i = 0; i < 15; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            f.volume->close();
            f.volume->open();
        }
    });
    ASSERT_EQ(std::future_status::ready, reopener.wait_for(std::chrono::seconds(60))) << "reopening hangs";
    reopener.get();
    stop = true;
    for (auto& w : workers)
        ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(60))) << "a worker hangs";
    EXPECT_GT(operations.load(), 8);
    EXPECT_TRUE(f.volume->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Databases, TwLocalVolumeThreadSafety, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Sqlite" : "Memory");
                         });

}  // namespace
