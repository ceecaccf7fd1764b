#include "TwSqlitePoolManager.h"

#include <sqlite3.h>

#include <algorithm>

#include "TwException.h"
#include "TwLog.h"
#include "TwSqliteConnection.h"

TW_LOG_CATEGORY(s_log, "datastore.sqlite.pool");

TwSqlitePoolManager::TwSqlitePoolManager(const TwString& name, const TwString& directory, const TwString& fileName,
                                         int32_t openFlags, uint32_t maximum)
    : m_name(name), m_directory(directory), m_fileName(fileName), m_openFlags(openFlags), m_maximum(maximum) {
    TwFunctionTrace trace(s_log, "TwSqlitePoolManager::constructor");
}

TwSqlitePoolManager::~TwSqlitePoolManager() {
    TwFunctionTrace trace(s_log, "TwSqlitePoolManager::destructor");
    std::lock_guard<std::mutex> g(m_lock);
    m_inUse.clear();
    m_free.clear();
}

std::shared_ptr<TwSqliteConnection> TwSqlitePoolManager::acquire() {
    TwFunctionTrace trace(s_log, "TwSqlitePoolManager::acquire");
    std::unique_lock<std::mutex> g(m_lock);
    const std::thread::id self = std::this_thread::get_id();
    try {
        while (m_free.empty() && m_inUse.size() >= m_maximum) {
            // Only a holder can end the wait; when every holder is this thread, nobody will.
            const bool allMine = std::all_of(m_inUse.begin(), m_inUse.end(),
                                             [&](const InUse& u) { return u.holder == self; });
            if (allMine) {
                TW_LOG_ERROR(s_log, "acquire would wait for ever: the calling thread holds every connection of the "
                                        << m_name << " pool");
                TW_THROW(s_log, TwSqliteException(0, u"the calling thread already holds every connection of the " +
                                                         m_name + u" pool"));
            }
            TW_LOG_DEBUG1(s_log, "waiting for connection ..." << m_counter << " " << m_name);
            m_released.wait(g);
        }
        if (!m_free.empty()) {
            TW_LOG_DEBUG2(s_log, "Not empty, re-use connection ... " << m_counter << " " << m_name);
            std::shared_ptr<TwSqliteConnection> connection = m_free.back();
            m_free.pop_back();
            m_inUse.push_back({connection, self});
            return connection;
        }
        ++m_counter;
        TW_LOG_DEBUG2(s_log, "empty, adding sqlite connection (size = " << m_counter << ") " << m_name);
        const TwString label = m_name + fromUtf8(std::to_string(m_counter));
        auto connection = std::make_shared<TwSqliteConnection>(m_fileName, m_directory, m_openFlags, label);
        connection->open();
        m_inUse.push_back({connection, self});
        return connection;
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "exception in TwSqlitePoolManager::acquire");
        throw;
    }
}

void TwSqlitePoolManager::release(const std::shared_ptr<TwSqliteConnection>& connection) {
    TwFunctionTrace trace(s_log, "TwSqlitePoolManager::release");
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = std::find_if(m_inUse.begin(), m_inUse.end(),
                               [&](const InUse& u) { return u.connection == connection; });
        if (it == m_inUse.end())
            return;
        m_inUse.erase(it);
        m_free.push_back(connection);
    }
    m_released.notify_one();
}

void TwSqlitePoolManager::discard(const std::shared_ptr<TwSqliteConnection>& connection) {
    TwFunctionTrace trace(s_log, "TwSqlitePoolManager::discard");
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = std::find_if(m_inUse.begin(), m_inUse.end(),
                               [&](const InUse& u) { return u.connection == connection; });
        if (it == m_inUse.end())
            return;
        m_inUse.erase(it);
    }
    m_released.notify_one();
}

int32_t TwSqlitePoolManager::getConnectionCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_counter;
}

size_t TwSqlitePoolManager::getFreeCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_free.size();
}

size_t TwSqlitePoolManager::getInUseCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_inUse.size();
}

TwPooledConnection::TwPooledConnection() = default;

TwPooledConnection::~TwPooledConnection() {
    release();
    m_pool.reset();
}

void TwPooledConnection::acquire(const std::shared_ptr<TwSqlitePoolManager>& pool) {
    release();
    m_pool = pool;
    m_connection = m_pool->acquire();
}

void TwPooledConnection::release() {
    if (!m_connection)
        return;
    std::shared_ptr<TwSqliteConnection> connection = std::move(m_connection);
    m_connection.reset();
    // A connection goes back only in autocommit: an SQL transaction left open on it would
    // merge with its next user's. One that cannot be rolled back is closed instead.
    if (connection->get() && !sqlite3_get_autocommit(connection->get())) {
        TW_LOG_ERROR(s_log, "a connection of the " << m_pool->getName()
                                                    << " pool came back inside a transaction; rolling back");
        bool rolledBack = false;
        try {
            rolledBack = connection->rollbackTxn() == 0;
        } catch (const TwException&) {
        }
        if (!rolledBack || !sqlite3_get_autocommit(connection->get())) {
            m_pool->discard(connection);
            return;
        }
    }
    m_pool->release(connection);
}
