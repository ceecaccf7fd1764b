#pragma once
// What a file channel tells the components above it: the outcomes of a client's uploads (the
// sync manager), of its downloads (the file cache manager), and the quota facts it needs (the
// quota managers). The channel sits below them in the include order; they implement these
// interfaces and hand them to the channel.
#include <cstdint>
#include <memory>

#include "TwString.h"

class TwDsId;
class TwFileChannel;
class TwFileGroup;
class TwFileInfo;
class TwRecord;

class TwFileTransferListener {
public:
    virtual ~TwFileTransferListener();
    // Exactly one of the two for each upload whose final answer arrived.
    virtual void notifyUploadComplete(const TwDsId& groupPath, const TwString& key, TwFileChannel* channel) = 0;
    virtual void notifyUploadFailed(const TwDsId& groupPath, const TwString& key, uint32_t status,
                                    TwFileChannel* channel) = 0;
    // The version is complete and saved; the listener owns the group.
    virtual void notifyDownloadComplete(std::unique_ptr<TwFileGroup> group, const TwString& key) = 0;
    // The download cannot go on; the group may be null when only its path is known.
    virtual void notifyDownloadFailed(std::unique_ptr<TwFileGroup> group, const TwDsId& groupPath,
                                      const TwString& key, bool fatal, uint32_t status) = 0;
    // The version left its group while it was downloaded; oldInfo is the version before the save.
    virtual void notifyDownloadVersionObsolete(std::unique_ptr<TwFileGroup> group, const TwString& key,
                                               std::unique_ptr<TwFileInfo> oldInfo) = 0;
};

// The quota managers' part in file transfers.
class TwFileTransferQuota {
public:
    virtual ~TwFileTransferQuota();
    // The storage that a group record weighs on: kind and amount (TwRecordResourceUsage::get).
    virtual void getResourceUsage(const TwRecord& record, int32_t& kind, int64_t& amount) = 0;
    // A push of the version was refused for quota (client side), told before the sync manager.
    virtual void notifyFileOverQuota(const TwDsId& groupPath, const TwString& key) = 0;

    // The process's quota managers (not owned; null: TwRecordResourceUsage, nobody told).
    static void install(TwFileTransferQuota* quota);
    static TwFileTransferQuota* installed();
};
