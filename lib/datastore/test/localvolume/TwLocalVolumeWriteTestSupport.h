#pragma once
// Helpers of the local volume's write tests: a volume over SQLite in a scratch folder or over
// memory, opened as a client (logged in as user 5) or in server mode, tokens, records with a
// dirty or a clean path, an open query that records what it hears, and a database whose saves
// can be made to fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "TwAuthToken.h"
#include "TwDatabase.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeInfo.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLoginManager.h"
#include "TwMemDatabase.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwSqliteDatabase.h"
#include "TwTask.h"
#include "TwXmlSchema.h"

// The login manager is process-wide: each fixture starts and ends with a new manager's state
// (TwLoginManagerTestAccess, shared with the volume's other tests).

namespace lvwrite {

constexpr int32_t kUser = 5;
constexpr int32_t kVolumeId = 3;

inline TwAuthToken userToken(uint32_t uid = kUser) {
    return TwAuthToken(u"(local)", u"user", uid, 0, u"127.0.0.1", u"tests");
}

inline TwAuthToken superToken() {
    return TwAuthToken(u"(local)", u"super", 0, TwAuthToken::ROLE_SUPER_USER, u"127.0.0.1", u"tests");
}

// Answers every login question with user 5.
class FixedLogin : public TwLoginHandler {
public:
    bool getLogin(TwLoginInfo& login, int, const char16_t*) override {
        login = TwLoginInfo(kTwServiceLoginDomain, u"five", TwByteSpan("salt", 4), TwByteSpan("hash", 4), u"Five",
                            kUser);
        return true;
    }
    bool getTwoFaId(TwString&, int64_t&, bool& cancelled) override {
        cancelled = true;
        return false;
    }
    void loginStatus(const TwLoginInfo&, int) override {}
    void capabilityNotice(const TwCapability&) override {}
    uint32_t getMetadataGeneration() override { return 0xFFFFFFFFu; }
};

// The manager keeps the login it got; the handler is not needed afterwards.
inline void logInAsUser5() {
    TwLoginManagerTestAccess::reset();
    static FixedLogin handler;
    TwLoginManager::instance().setLoginHandler(&handler);
    TwLoginInfo login;
    TwLoginManager::instance().getLoginInfo(login, 0, true, kTwServiceLoginDomain);
    TwLoginManager::instance().setLoginHandler(nullptr);
}

inline std::shared_ptr<TwXmlSchemaData> volumeSchemaData() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

inline std::unique_ptr<TwSqliteDatabase> sqliteDatabase(const ScratchDir& dir, const std::string& folder = "lvol.db") {
    return std::make_unique<TwSqliteDatabase>(TwPath(dir.tw(folder)), volumeSchemaData(), u"default_db.sqlite",
                                              0x6 /* read-write, create */);
}

// A record of the type with "p", "dn", "ch" 0 and "d" false; its fields are dirty (a newly created object).
inline TwRecord newRecord(const char16_t* path, const char16_t* type = u"TwDatastoreObject") {
    TwRecord record;
    record.setObjectType(TwObjectType(type));
    TwDatastoreObject::setPathOf(record, TwDsId(path));
    record.set("dn", TwString(u"name"), 0);
    record.set("ch", int64_t(0), 0);
    record.set("d", false, 0);
    return record;
}

// The same with every field stamped as confirmed by the server (volume 9, change 1).
inline TwRecord cleanRecord(const char16_t* path, const char16_t* type = u"TwDatastoreObject") {
    TwRecord record = newRecord(path, type);
    for (TwRecordFieldIterator it = record.begin(); it.hasMore(); ++it) {
        TwRecordField field = it.current();
        field.setRevision(TwRevision{{9, 1}, {9, 1}});
    }
    return record;
}

inline int64_t int64Of(const TwRecord& record, const char* name) {
    int64_t value = 0;
    record.get(name, value);
    return value;
}

// Whether some captured message holds the text.
template <class Capture>
bool logged(const Capture& capture, const std::string& text) {
    for (const std::string& m : capture.messages())
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

// A volume over a database of the fixture's choice, opened with id 3.
struct VolumeFixture {
    ScratchDir dir;
    std::unique_ptr<TwLocalVolume> volume;

    void open(bool server, bool sqlite = true) {
        logInAsUser5();
        volume = std::make_unique<TwLocalVolume>();
        if (sqlite)
            volume->setDatabase(sqliteDatabase(dir));
        else
            volume->setDatabase(std::make_unique<TwMemDatabase>());
        volume->setVolumeId(kVolumeId);
        volume->setServer(server);
        ASSERT_TRUE(volume->open());
    }

    void reopen() {
        const bool server = volume->isServer();
        volume->close();
        volume.reset();
        volume = std::make_unique<TwLocalVolume>();
        volume->setDatabase(sqliteDatabase(dir));
        volume->setVolumeId(kVolumeId);
        volume->setServer(server);
        ASSERT_TRUE(volume->open());
    }

    ~VolumeFixture() {
        if (volume)
            volume->close();
        volume.reset();
        TwLoginManagerTestAccess::reset();
    }

    // The stored record at the path through the database itself (no access check), or none.
    std::unique_ptr<TwRecord> stored(const TwPath& path) {
        std::unique_ptr<TwRecord> out;
        if (volume->getFromDb(path, out, nullptr) != 0)
            out.reset();
        return out;
    }

    int64_t currentChid() { return volume->getVolumeInfo()->getCurrentChid(); }
    int64_t savedChid() { return volume->getVolumeInfo()->getSavedChid(); }
};

// A started pool on which the tests' listeners run their callbacks.
inline TwThreadTaskManager* callbackManager() {
    static TwThreadTaskManager manager(u"LocalVolumeWriteTests");
    static const bool started = (manager.setNumThreads(2), manager.start(), true);
    (void)started;
    return &manager;
}

// An open query on a bucket that keeps what it hears: kind 129 for updates, 2 for removals.
class Recorder : public TwQueryListener {
public:
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleUpdate;
    explicit Recorder(TwCallbackTaskSource* source) : TwQueryListener(source) {}
    ~Recorder() override {
        if (TwQuery* query = getQuery())
            query->close();
    }
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>, bool) override {
        if (record && onUpdate && m_complete)
            onUpdate(*record);
        keep(record ? TwDatastoreObject::isDeletedOf(*record, &m_found) ? 2 : 129 : 0, record.get());
    }
    void handleRemove(std::unique_ptr<TwRecord> record, bool) override { keep(2, record.get()); }
    void handleUpdatesComplete() override { m_complete = true; }
    // Runs in each update callback with the record heard of (set before the writes).
    std::function<void(const TwRecord&)> onUpdate;
    // Waits up to five seconds for the opening execution to end, then forgets what it heard.
    bool waitOpened() {
        for (int i = 0; i < 500 && !m_complete; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(m_lock);
        m_heard.clear();
        return m_complete;
    }

    struct Heard {
        int kind;
        std::u16string path;
    };
    std::vector<Heard> heard() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_heard;
    }
    // Waits up to five seconds for n notifications.
    bool waitFor(size_t n) {
        for (int i = 0; i < 500; ++i) {
            if (heard().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    void keep(int kind, const TwRecord* record) {
        std::lock_guard<std::mutex> g(m_lock);
        m_heard.push_back({kind, record ? TwDatastoreObject::pathOf(*record, &m_found).getText() : u""});
    }
    std::mutex m_lock;
    std::vector<Heard> m_heard;
    bool m_found = false;
    std::atomic<bool> m_complete{false};
};

// A session on the volume and an open query on one bucket with its recorder.
struct OpenQuery {
    TwDatastoreSession session;
    TwQuery query;
    Recorder recorder;

    OpenQuery(TwLocalVolume& volume, int32_t bucket, const TwAuthToken& token = superToken())
        : session(&volume, callbackManager()), query(&session), recorder(&session) {
        session.open(token);
        query.setPath(TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(bucket)));
        query.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
        recorder.resume();
        EXPECT_EQ(0, query.open(&recorder, TwQuery::NOTIFY_LIVE | TwQuery::NOTIFY_DELETED_CHANGE, false));
        // Only what writes after the opening tell counts.
        EXPECT_TRUE(recorder.waitOpened());
    }
    ~OpenQuery() { query.close(); }
};

// A database that hands everything to a real one, except that saves and updates answer a set
// status while one is set.
class FailingSaves : public TwDatabase {
public:
    explicit FailingSaves(std::unique_ptr<TwDatabase> inner) : m_inner(std::move(inner)) {}
    void open() override {
        m_inner->open();
        TwDatabase::open();
    }
    void close() override {
        TwDatabase::close();
        m_inner->close();
    }
    int drop() override { return m_inner->drop(); }
    int truncate() override { return m_inner->truncate(); }
    int getRecord(const TwPath& path, TwBuf& out, TwTxn* txn) override { return m_inner->getRecord(path, out, txn); }
    using TwDatabase::getRecord;
    int saveRecord(const TwPath& path, const TwBuf& data, TwTxn* txn) override {
        return failing() ? m_status.load() : m_inner->saveRecord(path, data, txn);
    }
    int saveRecord(const TwPath& path, const TwRecord& record, TwTxn* txn) override {
        return failing() ? m_status.load() : m_inner->saveRecord(path, record, txn);
    }
    int updateRecord(const TwPath& path, const TwRecord* previous, const TwRecord& record, TwTxn* txn) override {
        return failing() ? m_status.load() : m_inner->updateRecord(path, previous, record, txn);
    }
    int remove(const TwPath& path, TwTxn* txn) override { return m_inner->remove(path, txn); }
    int executeQuery(TwQuery& query, TwDatabaseListener& listener) override {
        return m_inner->executeQuery(query, listener);
    }
    std::unique_ptr<TwTxn> createTxn() override { return m_inner->createTxn(); }
    bool isThreadSafe() override { return m_inner->isThreadSafe(); }

    void failWith(int status) { m_status = status; }
    int attempts() const { return m_attempts; }

private:
    bool failing() {
        if (m_status == 0)
            return false;
        ++m_attempts;
        return true;
    }
    std::unique_ptr<TwDatabase> m_inner;
    std::atomic<int> m_status{0};
    std::atomic<int> m_attempts{0};
};

}  // namespace lvwrite
