#pragma once
// The checks that decide whether old versions of a file group may be pruned, their factories,
// and the two file-group save callbacks a local volume holds for them: the file filter, run
// before conflict resolution, and the pruning callback, run after it.
//
// A server's volume uses the server check and the synced map "pruned_versions"; a client's local
// volume the client check and its own map "client_pruned_versions" (TwPrunedVersionsField).
// The volume manager creates one pair of callbacks for every local volume it configures; the
// volume owns them.
//
// Every version a check keeps is logged "Not pruning <key> because ..." at debug level 9 on
// "datastore.file.group.pruning".
#include <memory>
#include <set>

#include "TwConflictResolutionCallback.h"
#include "TwFileGroup.h"
#include "TwPruneCheckBase.h"
#include "TwString.h"

// The check of a server's volume. Keeps the last key and the 5 versions before it that are on
// the server (or were copied from another group), immunized versions, versions with a pending
// copy that are on the server, and the newest version of a volume that starts a branch.
class TwServerPruneCheck : public TwPruneCheck {
public:
    ~TwServerPruneCheck() override;
    bool shouldPrune(const TwRecord& group, const TwString& key) override;
    bool isInitialized() const { return m_initialized; }
    const std::set<TwString>& getPreservedKeys() const { return m_preservedKeys; }

    // How many versions before the last key are kept.
    static constexpr int kPreservedVersions = 5;

private:
    void buildPreservedKeys(const TwRecord& globalMap);
    bool isNewestOfVolume(const TwString& key) const;

    bool m_initialized = false;
    TwString m_lastKey;
    std::set<TwString> m_preservedKeys;
};

// The check of a client's local volume. Keeps the last key, versions exempt for now, with a
// local copy or marked for download, and the newest version on the server.
class TwClientPruneCheck : public TwPruneCheck {
public:
    ~TwClientPruneCheck() override;
    bool shouldPrune(const TwRecord& group, const TwString& key) override;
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

    // Prunes the group with a new check; the map is written back when something was pruned,
    // which the answer tells.
    bool run(TwRecord& group, TwVolume* volume, const TwAuthToken& token, TwTaskGroup* taskGroup,
             bool isNew) override;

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

protected:
    void hook(TwRecord& incoming, const TwRecord& stored) override;

private:
    TwPrunedVersionsField m_field;
};
