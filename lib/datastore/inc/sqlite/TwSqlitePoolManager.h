#pragma once
// Hands out open connections to one database file: opens them on demand up to a maximum, keeps
// released ones open for reuse (the most recently released first) and makes callers wait while
// the maximum is in use. A database owns a "read" pool of 50 and a "write" pool of 1, so that
// every writer and transaction of a database goes through its one write connection.
//
// A thread that already holds every connection in use and asks for another would wait for
// ever, since only it can release them: acquire refuses that at once with TwSqliteException
// (the database answers 4).
//
// TwPooledConnection takes one connection from a pool and gives it back when released or
// destroyed; it keeps the pool alive meanwhile.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TwString.h"

class TwSqliteConnection;

class TwSqlitePoolManager {
public:
    TwSqlitePoolManager(const TwString& name, const TwString& directory, const TwString& fileName, int32_t openFlags,
                        uint32_t maximum);
    ~TwSqlitePoolManager();
    TwSqlitePoolManager(const TwSqlitePoolManager&) = delete;
    TwSqlitePoolManager& operator=(const TwSqlitePoolManager&) = delete;

    // An open connection for the calling thread, waiting while the maximum is in use. Failures
    // to create or open a connection pass on; the lists stay as they were.
    std::shared_ptr<TwSqliteConnection> acquire();
    // Gives back a connection obtained from acquire and wakes one waiting caller. A connection
    // the pool did not hand out is ignored.
    void release(const std::shared_ptr<TwSqliteConnection>& connection);
    // Forgets a connection obtained from acquire without keeping it (it closes with its last
    // holder) and wakes one waiting caller, who gets a new connection.
    void discard(const std::shared_ptr<TwSqliteConnection>& connection);

    const TwString& getName() const { return m_name; }
    // Connections created so far (also those whose open failed).
    int32_t getConnectionCount() const;
    size_t getFreeCount() const;
    size_t getInUseCount() const;

private:
    struct InUse {
        std::shared_ptr<TwSqliteConnection> connection;
        std::thread::id holder;
    };

    TwString m_name;
    TwString m_directory;
    TwString m_fileName;
    int32_t m_openFlags;
    uint32_t m_maximum;
    int32_t m_counter = 0;
    std::vector<std::shared_ptr<TwSqliteConnection>> m_free;
    std::vector<InUse> m_inUse;
    mutable std::mutex m_lock;
    std::condition_variable m_released;
};

class TwPooledConnection {
public:
    TwPooledConnection();
    ~TwPooledConnection();
    TwPooledConnection(const TwPooledConnection&) = delete;
    TwPooledConnection& operator=(const TwPooledConnection&) = delete;

    // Takes a connection from the pool (waiting as the pool does); a connection held before is
    // given back first.
    void acquire(const std::shared_ptr<TwSqlitePoolManager>& pool);
    std::shared_ptr<TwSqliteConnection> get() const { return m_connection; }
    // Gives the connection back; nothing when none is held. A connection inside an SQL
    // transaction is rolled back first, and dropped when that fails.
    void release();

private:
    std::shared_ptr<TwSqliteConnection> m_connection;
    std::shared_ptr<TwSqlitePoolManager> m_pool;
};
