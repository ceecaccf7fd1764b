#pragma once
// Helpers of the record database tests: SQLite databases of the built-in schemas in scratch
// folders, records of the datastore types, listeners that keep what they get, a recorder of
// migration progress events and a watchdog for scenarios that must not hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "TwDatabase.h"
#include "TwDatabaseManager.h"
#include "TwMemDatabase.h"
#include "TwPlatformEvent.h"
#include "TwSqliteDatabase.h"
#include "TwSqliteTestSupport.h"
#include "TwXmlSchema.h"

namespace dbtest {

using namespace sqlitetest;

inline std::shared_ptr<TwXmlSchemaData> volumeSchema() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

inline std::shared_ptr<TwXmlSchemaData> emptySchema() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::EMPTY).getSchemaData();
    return data;
}

// A closed database in <dir>/<folder> with the datastore schema (or the one given).
inline std::unique_ptr<TwSqliteDatabase> sqliteDb(const ScratchDir& dir, const std::string& folder = "vol",
                                                  std::shared_ptr<TwXmlSchemaData> schema = nullptr) {
    return std::make_unique<TwSqliteDatabase>(TwPath(dir.tw(folder)), schema ? schema : volumeSchema(),
                                              u"default_db.sqlite", kOpenFlags);
}

inline std::string dbFileOf(const ScratchDir& dir, const std::string& folder = "vol") {
    return dir.native(folder + "/default_db.sqlite");
}

// Saves each record at its "p" in one transaction; every status must be 0.
inline void saveAll(TwDatabase& db, const std::vector<TwRecord>& records) {
    std::unique_ptr<TwTxn> txn = db.createTxn();
    ASSERT_EQ(0, txn->start());
    for (const TwRecord& r : records) {
        TwPath p;
        r.get("p", p);
        ASSERT_EQ(0, db.saveRecord(p, r, txn.get())) << p;
    }
    ASSERT_EQ(0, txn->commit());
}

// The "p" texts a query delivers, in order.
inline std::vector<std::u16string> queryPaths(TwDatabase& db, TwQuery& query, int expectedStatus = 0) {
    KeepingListener keep;
    EXPECT_EQ(expectedStatus, db.executeQuery(query, keep));
    return keep.paths();
}

// Whether a message ends with the text.
inline bool endsWith(const std::string& message, const std::string& text) {
    return message.size() >= text.size() && message.compare(message.size() - text.size(), text.size(), text) == 0;
}

inline bool anyEndsWith(const std::vector<std::string>& messages, const std::string& text) {
    for (const std::string& m : messages)
        if (endsWith(m, text))
            return true;
    return false;
}

inline bool anyContains(const std::vector<std::string>& messages, const std::string& text) {
    for (const std::string& m : messages)
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

// Keeps the migration progress events posted while it lives.
class ProgressRecorder : public TwPlatformEventListener {
public:
    struct Event {
        int32_t state;
        std::u16string key;
        int32_t count;
        int32_t last;
    };
    ProgressRecorder() { TwPlatformEventManager::instance().addListener(this); }
    ~ProgressRecorder() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent* event, int32_t) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (auto* v = dynamic_cast<const TwClientVolumeMigrationProgressEvent*>(event))
            volume.push_back({v->state, v->key, v->count, v->last});
        if (auto* c = dynamic_cast<const TwClientCacheMigrationProgressEvent*>(event))
            cache.push_back({c->state, c->key, c->count, c->last});
    }
    std::vector<Event> volume;
    std::vector<Event> cache;

private:
    std::mutex m_lock;
};

// Runs the scenario on a thread of its own; when it has not finished within the limit the
// test program ends with a failure line rather than hanging (a deadlock cannot be undone).
template <class F>
void withWatchdog(const char* what, F scenario, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::packaged_task<void()> task(scenario);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << ": did not finish (deadlock)";
        std::fprintf(stderr, "%s: did not finish within the watchdog's limit\n", what);
        std::_Exit(3);
    }
    runner.join();
    done.get();
}

}  // namespace dbtest
