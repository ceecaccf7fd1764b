// The database manager: databases built from a database element (types, file name, options,
// modes and their errors), the client defaults, and the checkpoint thread that reconfigure
// starts once. Thread tests use managers of their own with a short period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TwConfig.h"
#include "TwConfigElement.h"
#include "TwDatabaseTestSupport.h"
#include "TwException.h"
#include "TwSqliteGeneratorTestSupport.h"
#include "TwTestSupport.h"

namespace {

using namespace dbtest;

const char* const kManagerLog = "datastore.database_manager";

// Hands the root's database child to createDatabase.
class DatabaseReader : public TwConfigListener {
public:
    explicit DatabaseReader(TwDatabaseManager& manager) : TwConfigListener(u"DatabaseReader", false), m_manager(manager) {}
    void configure(TwConfigElement* root) override {
        TwConfigElementPtr element;
        root->getChild(element, u"database", true);
        m_manager.createDatabase(element.get(), database);
    }
    std::unique_ptr<TwDatabase> database;

private:
    TwDatabaseManager& m_manager;
};

// The database the attributes describe (the text of the exception when it fails, else "").
std::string create(DatabaseReader& reader, const std::string& attributes) {
    TwConfigManager config;
    try {
        config.loadString(fromUtf8("<config><database " + attributes + "/></config>"), &reader, false, false,
                          TwConfigManager::LOCAL);
    } catch (const TwConfigElementException& e) {
        return toUtf8(e.getMessage());
    }
    return "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TwDatabaseManager, BuildsTheConfiguredTypes) {
    ScratchDir dir;
    TwDatabaseManager manager(false);
    DatabaseReader reader(manager);

    EXPECT_EQ("", create(reader, "type='MemDb'"));
    ASSERT_NE(nullptr, dynamic_cast<TwMemDatabase*>(reader.database.get()));

    // Without a name the file is default_db.sqlite, and the database has the datastore tables.
    EXPECT_EQ("", create(reader, "type='Sqlite' path='" + dir.native("d") + "'"));
    ASSERT_NE(nullptr, dynamic_cast<TwSqliteDatabase*>(reader.database.get()));
    reader.database->open();
    EXPECT_TRUE(reader.database->isOpen());
    EXPECT_TRUE(dir.exists("d/default_db.sqlite"));
    EXPECT_EQ("TwBase\nTwCollection\nTwDatastoreObject\nTwFileGroup\nTwFileInfo\nTwPermissionsSet\nTwRefVectorMembership\n",
              cli(dir, dir.native("d/default_db.sqlite"),
                  "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Tw%' ORDER BY name;"));
    reader.database->close();

    EXPECT_EQ("", create(reader, "type='Sqlite' path='" + dir.native("e") + "' name='x.sqlite'"));
    reader.database->open();
    EXPECT_TRUE(dir.exists("e/x.sqlite"));
    reader.database->close();
}

TEST(TwDatabaseManager, RefusesBadTypesModesAndNumbers) {
    TwDatabaseManager manager(false);
    DatabaseReader reader(manager);
    struct Case {
        std::string attributes;
        std::string logged;  // the error line, "" for none
        std::string thrown;
    };
    const Case cases[] = {
        {"type='sqlite' path='/tmp'", "Bad database type sqlite (expected MemDb or BerkeleyDb)", "(Bad database type)"},
        {"type='BerkeleyDb' path='/tmp'", "Bad database type BerkeleyDb (expected MemDb or BerkeleyDb)",
         "(Bad database type)"},
        {"type='MySQL'", "MySQL not supported on this platform", "(Unsupported Database Implementation)"},
        {"type='MemDb' mode='Client'", "Bad database mode Client", "(Bad database mode)"},
        {"type='MemDb' cachesize='4x'", "", "Invalid cachesize value 4x"},
        {"type='MemDb' cachesize='-1'", "", "Invalid cachesize value -1"},
        {"type='MemDb' locks='12a'", "", "Invalid locks value 12a"},
        {"type='Sqlite'", "", "path"},
        {"path='/tmp'", "", "type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        twtest::MessageCapture log(kManagerLog, TW_LEVEL_ERROR);
        const std::string thrown = create(reader, c.attributes);
        EXPECT_TRUE(contains(thrown, c.thrown)) << thrown;
        if (!c.logged.empty()) {
            EXPECT_TRUE(anyEndsWith(log.messages(), c.logged));
        }
    }
    // Error lines begin with the source position.
    twtest::MessageCapture log(kManagerLog, TW_LEVEL_ERROR);
    create(reader, "type='MySQL'");
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(0u, log.messages()[0].find("TwDatabaseManager.cpp:"));
}

TEST(TwDatabaseManager, ReadsOptionsAndModes) {
    TwDatabaseManager manager(false);
    DatabaseReader reader(manager);
    ASSERT_EQ("", create(reader, "type='MemDb'"));
    TwDatabase& d = *reader.database;
    EXPECT_FALSE(d.getVerify());
    EXPECT_TRUE(d.getRecover());
    EXPECT_TRUE(d.getEnableLocks());
    EXPECT_TRUE(d.getPrivate());
    EXPECT_TRUE(d.getLogAutoremove());
    EXPECT_TRUE(d.getTxnWriteNoSync());
    EXPECT_FALSE(d.getLogInMemory());
    EXPECT_EQ(0, d.getLogSize());
    EXPECT_EQ(0, d.getLocks());
    EXPECT_EQ(0u, d.getCacheSize());
    EXPECT_EQ(0, d.getPageSize());
    EXPECT_EQ(0, d.getCheckpointTimeInterval());
    EXPECT_EQ(0, d.getCheckpointSizeInterval());
    EXPECT_EQ(0, d.getMode());

    ASSERT_EQ("", create(reader, "type='MemDb' verify='true' recover='false' enable_locks='false' private='false' "
                                 "log_autoremove='false' txn_write_no_sync='false' log_in_memory='true' logsize='7' "
                                 "locks='20000' cachesize='17179869184' pagesize='65536' "
                                 "checkpoint_time_interval='3' checkpoint_size_interval='4' mode='client'"));
    TwDatabase& e = *reader.database;
    EXPECT_TRUE(e.getVerify());
    EXPECT_FALSE(e.getRecover());
    EXPECT_FALSE(e.getEnableLocks());
    EXPECT_FALSE(e.getPrivate());
    EXPECT_FALSE(e.getLogAutoremove());
    EXPECT_FALSE(e.getTxnWriteNoSync());
    EXPECT_TRUE(e.getLogInMemory());
    EXPECT_EQ(7, e.getLogSize());
    EXPECT_EQ(20000, e.getLocks());
    EXPECT_EQ(17179869184u, e.getCacheSize());
    EXPECT_EQ(65536, e.getPageSize());
    EXPECT_EQ(3, e.getCheckpointTimeInterval());
    EXPECT_EQ(4, e.getCheckpointSizeInterval());
    EXPECT_EQ(2, e.getMode());

    const std::pair<const char*, int> modes[] = {{"default", 0}, {"server", 1}, {"client", 2}, {"mobile", 3}, {"test", 4}};
    for (const auto& m : modes) {
        ASSERT_EQ("", create(reader, std::string("type='MemDb' mode='") + m.first + "'"));
        EXPECT_EQ(m.second, reader.database->getMode()) << m.first;
    }
}

TEST(TwDatabaseManager, ClientDefaults) {
    TwMemDatabase db;
    db.setVerify(true);
    db.setLogInMemory(true);
    db.setCacheSize(5);
    db.setPageSize(5);
    db.setLocks(5);
    db.setLogSize(5);
    db.setMode(4);
    TwDatabaseManager::setClientDefaults(db);
    EXPECT_FALSE(db.getVerify());
    EXPECT_TRUE(db.getRecover());
    EXPECT_TRUE(db.getEnableLocks());
    EXPECT_TRUE(db.getPrivate());
    EXPECT_TRUE(db.getLogAutoremove());
    EXPECT_TRUE(db.getTxnWriteNoSync());
    EXPECT_FALSE(db.getLogInMemory());
    EXPECT_EQ(0, db.getLogSize());
    EXPECT_EQ(0, db.getLocks());
    EXPECT_EQ(0u, db.getCacheSize());
    EXPECT_EQ(0, db.getPageSize());
    EXPECT_EQ(1, db.getCheckpointTimeInterval());
    EXPECT_EQ(1, db.getCheckpointSizeInterval());
    EXPECT_EQ(0, db.getMode());
}

// A database that counts its checkpoints.
class CountingDb : public TwMemDatabase {
public:
    int checkpoint() override { return ++checkpoints, 0; }
    std::atomic<int> checkpoints{0};
};

TEST(TwDatabaseManager, ReconfigureStartsOneThreadThatRunsPasses) {
    TwDatabaseManager manager(false);
    manager.setCheckpointPeriod(TwTimeValue::fromMillis(20));
    twtest::MessageCapture log(kManagerLog, TW_LEVEL_DEBUG1);
    TwConfigManager config;
    config.loadString(u"<config/>", &manager, false, false, TwConfigManager::LOCAL);
    EXPECT_FALSE(manager.isCheckpointing());  // configure alone starts nothing
    config.loadString(u"<config/>", &manager, false, true, TwConfigManager::LOCAL);
    EXPECT_TRUE(manager.isCheckpointing());
    const std::thread::id first = manager.getCheckpointThreadId();
    config.loadString(u"<config/>", &manager, false, true, TwConfigManager::LOCAL);
    EXPECT_EQ(first, manager.getCheckpointThreadId());

    CountingDb open;
    CountingDb closed;
    manager.registerDatabase(&open);
    manager.registerDatabase(&closed);
    // Registered but not open: the pass skips it. (The flag is set through the base open, which
    // registers with the process-wide manager; that one is left as it was.)
    open.TwDatabase::open();
    auto passes = [&] {
        size_t n = 0;
        for (const std::string& m : log.messages())
            n += contains(m, "checkpointing DBs");
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((passes() < 3 || open.checkpoints < 2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(passes(), 3u);
    EXPECT_GE(open.checkpoints.load(), 2);
    EXPECT_EQ(0, closed.checkpoints.load());
    manager.stopCheckpointing();
    EXPECT_FALSE(manager.isCheckpointing());
    open.close();
    EXPECT_EQ(0u, TwDatabaseManager::instance().registrations(&open));
    manager.unregisterDatabase(&open);
    manager.unregisterDatabase(&closed);
    manager.unregisterDatabase(&closed);  // absent: nothing
    EXPECT_EQ(0u, manager.registeredCount());
}

}  // namespace

namespace {

using namespace dbtest;

// The process-wide checkpoint thread runs passes every millisecond while four threads open,
// write, close and delete databases, each opened twice: a database closed and freed must never
// be checkpointed (AddressSanitizer would catch the use of the freed one).
TEST(TwDatabaseManagerThreadSafety, CheckpointThreadBesideDatabasesComingAndGoing) {
    ScratchDir dir;
    TwDatabaseManager& manager = TwDatabaseManager::instance();
    manager.setCheckpointPeriod(TwTimeValue::fromMillis(1));
    manager.startCheckpointing();
    withWatchdog("checkpoints beside opening and closing", [&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&, t] {
                for (int round = 0; round < 15; ++round) {
                    std::unique_ptr<TwDatabase> db;
                    if (round % 2)
                        db = std::make_unique<TwMemDatabase>();
                    else
                        db = sqliteDb(dir, "t" + std::to_string(t) + "_" + std::to_string(round));
                    db->open();
                    db->open();
                    std::unique_ptr<TwTxn> txn = db->createTxn();
                    EXPECT_EQ(0, txn->start());
                    EXPECT_EQ(0, db->saveRecord(TwPath(u"/tw/5/a"), gentest::object(u"TwDatastoreObject", u"/tw/5/a"),
                                                txn.get()));
                    EXPECT_EQ(0, txn->commit());
                    txn.reset();
                    db->close();
                    EXPECT_EQ(0u, manager.registrations(db.get()));
                    db.reset();
                }
            });
        }
        for (auto& w : workers)
            w.join();
    });
    manager.stopCheckpointing();
    manager.setCheckpointPeriod(TwTimeValue(TwDatabaseManager::kCheckpointPeriodSeconds, 0));
}

}  // namespace
