#pragma once
// The two kinds of sync set.
//
// TwBucketSyncSet: one sync path of the user, with an upload syncer, a bucket download syncer
// and a file syncer, which starts once both the download and the upload are in step. Its
// initial download tells the sync manager, which then looks for the folders shared with the
// user.
//
// TwSharedFolderSyncSet: one bucket of folders that others share with the user (its path is
// that bucket's working dsid), with the folders to sync, an upload syncer, a shared-folder
// download syncer, a file syncer and a failed-sync resolver. A set without folders runs no
// syncer but counts as running; adding a folder restarts it.
#include <cstdint>
#include <memory>

#include "TwPath.h"
#include "TwSyncSet.h"

class TwBucketDownloadSyncer;
class TwFileSyncer;
class TwUploadSyncer;

class TwBucketSyncSet : public TwSyncSet {
public:
    // alwaysInProgress: every status report says in progress.
    TwBucketSyncSet(TwSyncSetHost& host, const TwPath& path, bool quiet, bool alwaysInProgress);
    ~TwBucketSyncSet() override;

    void notifyInitialSyncComplete(TwVolumeSyncer* syncer) override;

    // The syncers while the set runs (null otherwise); for the owner's inspection.
    TwUploadSyncer* getUploadSyncer() const { return m_uploadSyncer.get(); }
    TwBucketDownloadSyncer* getDownloadSyncer() const { return m_downloadSyncer.get(); }
    TwFileSyncer* getFileSyncer() const { return m_fileSyncer.get(); }

protected:
    void createSyncers() override;
    void startSyncers() override;
    void stopSyncers() override;

private:
    // Records the notice under the set lock; returns the file syncer to start, if any.
    TwFileSyncer* noteInitialSyncComplete(TwVolumeSyncer* syncer);

    const bool m_alwaysInProgress;
    std::unique_ptr<TwUploadSyncer> m_uploadSyncer;
    std::unique_ptr<TwBucketDownloadSyncer> m_downloadSyncer;
    std::unique_ptr<TwFileSyncer> m_fileSyncer;
};
