#pragma once
// The open queries of one bucket of a local volume, in registration order, with the lock that
// orders their registration against the notifications after writes: registering and
// unregistering take it exclusive, a notification takes it shared. The lists of a volume are
// created on first use and kept for the volume's life; bucket -1 holds the queries whose path
// names no bucket.
#include <list>
#include <memory>
#include <mutex>

#include "TwPath.h"
#include "TwRwThreadMutex.h"

class TwQuery;

// One registered query: the query (not owned: its owner closes it before freeing it), a copy of
// its path, and the mutex that lets one notification at a time reach the query.
class TwOpenQueryEntry {
public:
    TwOpenQueryEntry(TwQuery* query, const TwPath& path) : m_query(query), m_path(path) {}
    TwQuery* getQuery() const { return m_query; }
    const TwPath& getPath() const { return m_path; }
    std::mutex& getMutex() { return m_mutex; }

private:
    TwQuery* m_query;
    TwPath m_path;
    std::mutex m_mutex;
};

class TwBucketQueryList {
public:
    TwRwThreadMutex& getLock() { return m_lock; }
    // Read and changed under getLock (exclusive to change, shared to walk).
    std::list<std::unique_ptr<TwOpenQueryEntry>>& getEntries() { return m_entries; }

private:
    TwRwThreadMutex m_lock;
    std::list<std::unique_ptr<TwOpenQueryEntry>> m_entries;
};
