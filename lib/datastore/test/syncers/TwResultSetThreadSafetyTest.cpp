// Result sets and traffic-controlled queries under threads: eight threads saving, removing and
// applying into one result set while its query delivers, and traffic-controlled queries closed
// and destroyed while their batches run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwRecursiveMutex.h"
#include "TwDatastoreSession.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwResultSetTestSupport.h"
#include "TwRsQueryListener.h"
#include "TwTaskGroup.h"
#include "TwTrafficControlledQuery.h"

namespace {

std::string pathFor(int i) { return "/tw/5/p" + std::to_string(i % 16); }

TEST(ResultSetThreadSafety, SavesRemovalsAndAppliesBesideQueryResults) {
    twtest::ResultSetFixture f;
    std::unique_ptr<TwRsQueryListener> queryListener = f.resultSet.createQueryListener();
    TwQuery query(&f.session);
    query.setPath(TwPath(u"/tw/5"));
    query.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    ASSERT_EQ(0, query.open(queryListener.get(), 3, false));

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 60; ++i) {
                const std::string path = pathFor(i + t);
                auto o = twtest::ResultSetFixture::object(path);
                TwRecord r = *o->getRecord(true);
                TwDatastoreObject::setRschOf(r, i);
                switch (t % 4) {
                case 0:
                    f.resultSet.saveRecordAsync(r, 0);
                    break;
                case 1:
                    f.resultSet.removeObject(TwPath(fromUtf8(path)), 0);
                    f.volume.notifyRemoval(r);
                    break;
                case 2:
                    f.resultSet.applyObject(std::move(o));
                    break;
                default:
                    f.volume.notify(r);
                    break;
                }
                // A held object stays put only while the result set's lock is held.
                std::lock_guard<TwRecursiveMutex> g(f.resultSet.getLock());
                TwDatastoreObject* held = nullptr;
                TwResultSet::Iterator it = f.resultSet.iterate();
                while (it.next(held))
                    (void)f.resultSet.getObject(held->getPath());
            }
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    query.close();
    queryListener.reset();
    f.resultSet.waitForPendingSaves();
    EXPECT_GT(f.volume.totalSaves(), 0);
    EXPECT_FALSE(f.listener.events().empty());
}

class Counter : public TwTrafficControlledQueryListener {
public:
    using TwQueryListener::handleUpdate;
    explicit Counter(TwDatastoreSession* session) : TwTrafficControlledQueryListener(session) {}
    ~Counter() override { shutdown(); }
    void handleUpdate(std::unique_ptr<TwRecord>, std::unique_ptr<TwRecordChanges>, bool) override { ++count; }
    std::atomic<int> count{0};
};

TEST(TrafficControlledQueryThreadSafety, QueriesClosedAndDestroyedMidBatch) {
    lvtest::VolumeFixture fixture;
    fixture.open();
    std::vector<TwRecord> records;
    for (int i = 0; i < 2000; ++i)
        records.push_back(lvtest::record(u"/tw/5/o" + fromUtf8(std::to_string(i)), 15, i + 1));
    fixture.put(records);
    TwThreadTaskManager callbacks(u"TcqThreadSafety");
    callbacks.setNumThreads(3);
    callbacks.start();
    {
        TwDatastoreSession session(fixture.volume.get(), &callbacks);
        session.open(lvtest::superUser());
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                Counter counter(&session);
                for (int round = 0; round < 3; ++round) {
                    auto q = std::make_unique<TwTrafficControlledQuery>(&session, false);
                    q->setName(u"tcq" + fromUtf8(std::to_string(t)));
                    q->setPath(TwPath(u"/tw/5"));
                    q->addTest(TwObjectType(u"TwDatastoreObject"), true, nullptr, nullptr);
                    const int before = counter.count.load();
                    q->open(&counter, 0, 64, 16, 50, 3, false);
                    test::waitFor([&] { return counter.count.load() > before + 20 * (round + 1); });
                    if (round % 2)
                        q->close();
                    q.reset();
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        session.close();
    }
    callbacks.stop();
}

}  // namespace
