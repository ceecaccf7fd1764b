#pragma once
// The checks that decide whether old versions of a file group may be pruned, their factories,
// and the two file-group save callbacks a local volume holds for them: the file filter, run
// before conflict resolution, and the pruning callback, run after it.
//
// A server's volume uses the server check and the synced map "pruned_versions"; a client's local
// volume the client check and its own map "client_pruned_versions" (TwPrunedVersionsField).
// The volume manager creates one pair of callbacks for every local volume it configures; the
// volume owns them. This holds what creating, owning and registering them needs.
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "TwConflictResolutionCallback.h"
#include "TwFileGroup.h"
#include "TwString.h"

class TwPruneCheck {
public:
    virtual ~TwPruneCheck();

    const TwString& getNewestServerKey() const { return m_newestServerKey; }
    const std::map<int32_t, uint64_t>& getNewestCounters() const { return m_newestCounters; }

protected:
    // The newest key on the server, empty when none.
    TwString m_newestServerKey;
    // The highest counter per volume among the group's global versions.
    std::map<int32_t, uint64_t> m_newestCounters;
};

// The check of a server's volume.
class TwServerPruneCheck : public TwPruneCheck {
public:
    ~TwServerPruneCheck() override;
    bool isInitialized() const { return m_initialized; }

private:
    bool m_initialized = false;
    TwString m_lastKey;
    std::set<TwString> m_preservedKeys;
};

// The check of a client's local volume.
class TwClientPruneCheck : public TwPruneCheck {
public:
    ~TwClientPruneCheck() override;
    bool isInitialized() const { return m_initialized; }

private:
    bool m_initialized = false;
    TwString m_lastKey;
};

class TwPruneCheckFactory {
public:
    virtual ~TwPruneCheckFactory();
    // A new check, owned by the caller.
    virtual std::unique_ptr<TwPruneCheck> create() = 0;
};

template <class Check>
class TwBasicPruneCheckFactory : public TwPruneCheckFactory {
public:
    std::unique_ptr<TwPruneCheck> create() override { return std::make_unique<Check>(); }
};

// Run after conflict resolution on a saved file group: prunes obsolete versions with a check
// from its factory and records them in the map its field names. Owns the factory.
class TwPruningCallback : public TwPostConflictResolutionCallback {
public:
    // deleteStoredData and recordHistory are both set on a server's volume.
    TwPruningCallback(std::unique_ptr<TwPruneCheckFactory> factory, const TwPrunedVersionsField& field,
                      bool deleteStoredData, bool recordHistory);
    ~TwPruningCallback() override;

    TwPruneCheckFactory& getFactory() const { return *m_factory; }
    const TwPrunedVersionsField& getField() const { return m_field; }
    bool getDeleteStoredData() const { return m_deleteStoredData; }
    bool getRecordHistory() const { return m_recordHistory; }

private:
    std::unique_ptr<TwPruneCheckFactory> m_factory;
    TwPrunedVersionsField m_field;
    bool m_deleteStoredData;
    bool m_recordHistory;
};

// Run before conflict resolution when a file group is saved over a stored one: keeps versions
// the stored group already pruned from coming back.
class TwFileFilterCallback : public TwPreConflictResolutionCallback {
public:
    explicit TwFileFilterCallback(const TwPrunedVersionsField& field);
    ~TwFileFilterCallback() override;

    const TwPrunedVersionsField& getField() const { return m_field; }

private:
    TwPrunedVersionsField m_field;
};
