#include "TwDatabaseManager.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "TwConfigElement.h"
#include "TwDatabase.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwMemDatabase.h"
#include "TwRecordSchema.h"
#include "TwSqliteDatabase.h"
#include "TwXmlSchema.h"

TW_LOG_CATEGORY(s_log, "datastore.database_manager");

namespace {

const char16_t* const kDefaultFileName = u"default_db.sqlite";

// The record schema of configured SQLite databases: the compiled-in datastore schema, read once.
std::shared_ptr<TwXmlSchemaData> datastoreSchema() {
    static std::shared_ptr<TwXmlSchemaData> data = TwXmlSchema(TwBuiltinSchemas::LOCAL_VOLUME).getSchemaData();
    return data;
}

// An unsigned decimal number that fills the whole text.
bool parseUInt64(const TwString& text, uint64_t& value) {
    if (text.empty())
        return false;
    uint64_t result = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - u'0');
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

uint64_t getUInt64(TwConfigElement& element, const TwString& name, uint64_t defaultValue) {
    TwString text;
    element.getAttribute(text, name, false, nullptr);
    if (text.empty())
        return defaultValue;
    uint64_t value = 0;
    if (!parseUInt64(text, value))
        element.throwInvalidValue(name, text);
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TwCheckpointThread

TwCheckpointThread::TwCheckpointThread(TwDatabaseManager& manager, const TwTimeValue& period)
    : m_manager(manager), m_period(period) {
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        throw TwSysException(e.code().value());
    }
    m_threadId = m_thread.get_id();
}

TwCheckpointThread::~TwCheckpointThread() { stop(); }

void TwCheckpointThread::stop() {
    if (m_stop.getCount() > 0)
        m_stop.countDown();
    if (m_thread.joinable())
        m_thread.join();
}

void TwCheckpointThread::run() {
    for (;;) {
        // Each period counts from the end of the previous pass.
        const TwTimeValue deadline = TwTimeValue::now() + m_period;
        if (m_stop.timedWait(deadline))
            return;
        m_manager.checkpointDatabases();
    }
}

// ---------------------------------------------------------------------------------------------
// TwDatabaseManager

TwDatabaseManager& TwDatabaseManager::instance() {
    // Never destroyed, so that databases closed by static destructors still unregister; the
    // checkpoint thread is stopped at exit before those destructors run.
    static TwDatabaseManager* manager = [] {
        auto* created = new TwDatabaseManager(true);
        std::atexit([] { TwDatabaseManager::instance().stopCheckpointing(); });
        return created;
    }();
    return *manager;
}

TwDatabaseManager::TwDatabaseManager(bool registerListener)
    : TwConfigListener(u"TwDatabaseManager", registerListener),
      m_checkpointPeriod(kCheckpointPeriodSeconds, 0) {}

TwDatabaseManager::~TwDatabaseManager() {
    // Joined without the lock: the thread's pass takes it.
    stopCheckpointing();
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_registry.clear();
}

void TwDatabaseManager::configure(TwConfigElement*) {
    TwFunctionTrace trace(s_log, "configure");
    std::lock_guard<std::recursive_mutex> g(m_lock);
}

void TwDatabaseManager::reconfigure(TwConfigElement* root) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    configure(root);
    startCheckpointing();
}

void TwDatabaseManager::createDatabase(TwConfigElement* element, std::unique_ptr<TwDatabase>& database) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TwString type;
    element->getAttribute(type, u"type", true);
    if (type == u"MySQL") {
        TW_LOG_ERROR(s_log, "MySQL not supported on this platform");
        element->throwError(u"Unsupported Database Implementation");
    }
    TwString pathText;
    element->getAttribute(pathText, u"path", type != u"MemDb", u"");
    const TwPath path(pathText, u'/');
    TwString name;
    element->getAttribute(name, u"name", false, u"");

    if (type == u"MemDb") {
        database = std::make_unique<TwMemDatabase>();
    } else if (type == u"Sqlite") {
        database = std::make_unique<TwSqliteDatabase>(path, datastoreSchema(),
                                                      name.empty() ? kDefaultFileName : name.c_str(),
                                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    } else {
        TW_LOG_ERROR(s_log, "Bad database type " << type << " (expected MemDb or BerkeleyDb)");
        element->throwError(u"Bad database type");
    }
    TW_LOG_INFO(s_log, "Creating " << type << " database ");

    TwDatabase& db = *database;
    db.setVerify(element->getBool(u"verify", false, false));
    db.setRecover(element->getBool(u"recover", false, true));
    db.setEnableLocks(element->getBool(u"enable_locks", false, true));
    db.setPrivate(element->getBool(u"private", false, true));
    db.setLogAutoremove(element->getBool(u"log_autoremove", false, true));
    db.setTxnWriteNoSync(element->getBool(u"txn_write_no_sync", false, true));
    db.setLogInMemory(element->getBool(u"log_in_memory", false, false));
    db.setLogSize(element->getInt(u"logsize", false, 0));
    db.setLocks(element->getInt(u"locks", false, 0));
    db.setCacheSize(getUInt64(*element, u"cachesize", 0));
    db.setPageSize(element->getInt(u"pagesize", false, 0));
    db.setCheckpointTimeInterval(element->getInt(u"checkpoint_time_interval", false, 0));
    db.setCheckpointSizeInterval(element->getInt(u"checkpoint_size_interval", false, 0));

    TwString mode;
    element->getAttribute(mode, u"mode", false, u"default");
    if (mode == u"default") {
        db.setMode(TwDatabase::MODE_DEFAULT);
    } else if (mode == u"server") {
        db.setMode(TwDatabase::MODE_SERVER);
    } else if (mode == u"client") {
        db.setMode(TwDatabase::MODE_CLIENT);
    } else if (mode == u"mobile") {
        db.setMode(TwDatabase::MODE_MOBILE);
    } else if (mode == u"test") {
        db.setMode(TwDatabase::MODE_TEST);
    } else {
        TW_LOG_ERROR(s_log, "Bad database mode " << mode);
        element->throwError(u"Bad database mode");
    }
}

void TwDatabaseManager::setClientDefaults(TwDatabase& database) {
    database.setVerify(false);
    database.setRecover(true);
    database.setEnableLocks(true);
    database.setPrivate(true);
    database.setLogAutoremove(true);
    database.setTxnWriteNoSync(true);
    database.setLogInMemory(false);
    database.setLogSize(0);
    database.setLocks(0);
    database.setCacheSize(0);
    database.setPageSize(0);
    database.setCheckpointTimeInterval(1);
    database.setCheckpointSizeInterval(1);
    database.setMode(TwDatabase::MODE_DEFAULT);
}

void TwDatabaseManager::registerDatabase(TwDatabase* database) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_registry.push_back(database);
}

void TwDatabaseManager::unregisterDatabase(TwDatabase* database) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = std::find(m_registry.begin(), m_registry.end(), database);
    if (it != m_registry.end())
        m_registry.erase(it);
}

void TwDatabaseManager::checkpointDatabases() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TW_LOG_DEBUG1(s_log, "checkpointing DBs");
    for (TwDatabase* database : m_registry) {
        if (database->isOpen())
            database->checkpoint();
    }
}

void TwDatabaseManager::startCheckpointing() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_checkpointThread)
        m_checkpointThread = std::make_unique<TwCheckpointThread>(*this, m_checkpointPeriod);
}

void TwDatabaseManager::stopCheckpointing() {
    std::unique_ptr<TwCheckpointThread> thread;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        thread = std::move(m_checkpointThread);
    }
    // Joined without the lock: a pass in progress needs it to finish.
    if (thread)
        thread->stop();
}

bool TwDatabaseManager::isCheckpointing() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_checkpointThread != nullptr;
}

std::thread::id TwDatabaseManager::getCheckpointThreadId() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_checkpointThread ? m_checkpointThread->getThreadId() : std::thread::id();
}

size_t TwDatabaseManager::registrations(const TwDatabase* database) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return static_cast<size_t>(std::count(m_registry.begin(), m_registry.end(), database));
}

size_t TwDatabaseManager::registeredCount() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_registry.size();
}

void TwDatabaseManager::setCheckpointPeriod(const TwTimeValue& period) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_checkpointPeriod = period;
}
