#pragma once
// Each user's storage quota, kept in the user's TwResourceMetrics record at the user's quota
// dsid (TwDsIdManager::getQuotaDsId of the user's bucket).
//
// The process-wide manager reads and writes through a session of its own on the default task
// manager, opened with a super-user token (agent "datastoreQuotaManager"); a manager over
// another volume manager serves tests. Log category "datastore.quota_manager".
#include <cstdint>
#include <memory>

#include "TwConfigListener.h"
#include "TwLifecycle.h"

class TwDatastoreSession;
class TwResourceMetrics;
class TwVolumeManager;

class TwQuotaManager : public TwConfigListener, public TwLifecycleListener {
public:
    // The resource kind of the default file storage quota ("default_file_storage").
    enum : int32_t { RESOURCE_DEFAULT_FILE_STORAGE = 5 };

    static TwQuotaManager* instance();

    // A manager whose session resolves ids through the given volume manager; not registered
    // with the configuration manager.
    explicit TwQuotaManager(TwVolumeManager& volumeManager);
    ~TwQuotaManager() override;
    TwQuotaManager(const TwQuotaManager&) = delete;
    TwQuotaManager& operator=(const TwQuotaManager&) = delete;

    void configure(TwConfigElement* root) override;
    void initialize() override {}
    void start() override {}
    void stop() override {}
    void cleanup() override {}

    // The user's metrics, or null (logged) when they cannot be read; with create, a missing
    // record is saved empty first.
    std::unique_ptr<TwResourceMetrics> getResourceMetrics(int32_t userId, bool create);
    // True when the user's quota of the kind holds the value afterwards (saved or already
    // equal).
    bool setQuota(int32_t kind, int32_t userId, int64_t quota);

private:
    TwQuotaManager();
    void openSession();

    std::unique_ptr<TwDatastoreSession> m_session;
};
