// Writers, counters and open queries of the local volume on many threads, while another thread
// closes and reopens it: nothing deadlocks, and every notification an open query hears is of a
// change already committed (a second connection to the file sees it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TwDatastoreCounter.h"
#include "TwDatastoreObject.h"
#include "TwLocalVolumeWriteTestSupport.h"

using namespace lvwrite;

namespace {

// Checks each saved record it hears against a second connection to the volume's file.
class CommitChecker : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    CommitChecker(TwCallbackTaskSource* source, TwDatabase& second) : TwQueryListener(source), m_second(second) {}
    ~CommitChecker() override {
        if (TwQuery* query = getQuery())
            query->close();
    }
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>, bool) override {
        if (!record)
            return;
        bool found = false;
        const TwDsId path = TwDatastoreObject::pathOf(*record, &found);
        TwRecord committed(TwRecord::noStorage);
        if (m_second.getRecord(path, committed, nullptr) != 0) {
            ++m_uncommitted;
            return;
        }
        // The committed row is the one heard of or a later one.
        if (TwDatastoreObject::clchOf(committed, &found) < TwDatastoreObject::clchOf(*record, &found))
            ++m_uncommitted;
        ++m_heard;
    }
    std::atomic<int> m_heard{0};
    std::atomic<int> m_uncommitted{0};

private:
    TwDatabase& m_second;
};

TEST(LocalVolumeWriteThreadSafety, WritersQueriesAndReopeningTogether) {
    VolumeFixture f;
    f.open(false);
    auto second = sqliteDatabase(f.dir);
    second->open();

    TwDatastoreSession session(f.volume.get(), callbackManager());
    session.open(superToken());
    std::vector<std::unique_ptr<TwQuery>> queries;
    std::vector<std::unique_ptr<CommitChecker>> checkers;
    for (int bucket = 5; bucket < 9; ++bucket) {
        auto query = std::make_unique<TwQuery>(&session);
        query->setPath(TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(bucket)));
        query->addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
        auto checker = std::make_unique<CommitChecker>(&session, *second);
        checker->resume();
        ASSERT_EQ(0, query->open(checker.get(), TwQuery::NOTIFY_LIVE, false));
        queries.push_back(std::move(query));
        checkers.push_back(std::move(checker));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const int32_t bucket = 5 + t % 4;
            const std::u16string base = u"/tw/" + fromUtf8(std::to_string(bucket)) + u"/t" + fromUtf8(std::to_string(t));
            std::unique_ptr<TwDatastoreCounter> counter;
            for (int i = 0; !stop; ++i) {
                const std::u16string path = base + u"_" + fromUtf8(std::to_string(i));
                try {
                    TwRecord record = newRecord(path.c_str());
                    if (f.volume->saveRecord(superToken(), record, 0) == 0)
                        ++saves;
                    if (i % 3 == 0)
                        f.volume->removeRecord(superToken(), TwPath(path, u'/'), 0, 0);
                    f.volume->incrCounter(superToken(), TwPath(base + u"_counter", u'/'), 0, 1, counter);
                } catch (const TwException&) {
                    // The volume may be closed under the operation: it fails, it must not hang.
                }
            }
        });
    }
    std::thread reopener([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            f.volume->close();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            f.volume->open();
        }
    });

    auto finished = std::async(std::launch::async, [&] {
        reopener.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
        for (std::thread& t : threads)
            t.join();
    });
    ASSERT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(120))) << "deadlock";
    for (auto& q : queries)
        q->close();
    EXPECT_GT(saves.load(), 0);
    int heard = 0;
    for (auto& c : checkers) {
        heard += c->m_heard;
        EXPECT_EQ(0, c->m_uncommitted.load());
    }
    EXPECT_GT(heard, 0);
    second->close();
}

}  // namespace
