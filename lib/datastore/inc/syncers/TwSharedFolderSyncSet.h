#pragma once
// The sync set of one bucket of folders shared with the user (see TwBucketSyncSet.h).
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "TwPath.h"
#include "TwSyncSet.h"

class TwFailedSyncResolver;
class TwFileSyncer;
class TwSharedFolderDownloadSyncer;
class TwUploadSyncer;

class TwSharedFolderSyncSet : public TwSyncSet {
public:
    // A shared folder's dsid and the "syncStatus" of its received share.
    using FolderMap = std::map<TwPath, int32_t>;

    TwSharedFolderSyncSet(TwSyncSetHost& host, const TwPath& path, bool quiet);
    ~TwSharedFolderSyncSet() override;

    void notifyInitialSyncComplete(TwVolumeSyncer* syncer) override;

    // False when the folder is already present; its state then stays as it was.
    bool addSyncFolder(const TwPath& folder, int32_t state);
    // True when the folder was present and has been erased.
    bool removeSyncFolder(const TwPath& folder);
    std::vector<TwPath> getSyncFolders();
    // Asks the sync manager to restart the set at once.
    void restartNow();

    TwUploadSyncer* getUploadSyncer() const { return m_uploadSyncer.get(); }
    TwSharedFolderDownloadSyncer* getDownloadSyncer() const { return m_downloadSyncer.get(); }
    TwFileSyncer* getFileSyncer() const { return m_fileSyncer.get(); }
    TwFailedSyncResolver* getResolver() const { return m_resolver.get(); }

protected:
    void createSyncers() override;
    void startSyncers() override;
    void stopSyncers() override;

private:
    // Records the notice under the set lock and names the syncers to start, if any.
    void noteInitialSyncComplete(TwVolumeSyncer* syncer, TwFileSyncer*& startFiles,
                                 TwFailedSyncResolver*& startResolver);

    FolderMap m_syncFolders;
    bool m_resolverStarted = false;
    // Whether the syncers just created have folders to sync.
    bool m_startWithFolders = false;
    std::unique_ptr<TwUploadSyncer> m_uploadSyncer;
    std::unique_ptr<TwSharedFolderDownloadSyncer> m_downloadSyncer;
    std::unique_ptr<TwFileSyncer> m_fileSyncer;
    std::unique_ptr<TwFailedSyncResolver> m_resolver;
};
