#include "TwQuotaManager.h"

#include <mutex>
#include <ostream>

#include "TwAuthToken.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwQuota.h"
#include "TwTask.h"
#include "TwVolumeManager.h"

TW_LOG_CATEGORY(s_log, "datastore.quota_manager");

TwQuotaManager* TwQuotaManager::instance() {
    static std::once_flag once;
    static TwQuotaManager* manager = nullptr;
    std::call_once(once, [] {
        TwFunctionTrace trace(s_log, "instance");
        // Never destroyed: volumes may still ask while the process exits.
        manager = new TwQuotaManager();
    });
    return manager;
}

TwQuotaManager::TwQuotaManager()
    : TwConfigListener(u"TwQuotaManager", true),
      TwLifecycleListener(u"TwQuotaManager"),
      m_session(std::make_unique<TwDatastoreSession>(TwThreadTaskManager::instance())) {
    openSession();
}

TwQuotaManager::TwQuotaManager(TwVolumeManager& volumeManager)
    : TwConfigListener(u"TwQuotaManager", false),
      TwLifecycleListener(u"TwQuotaManager"),
      m_session(std::make_unique<TwDatastoreSession>(volumeManager, TwThreadTaskManager::instance())) {
    openSession();
}

TwQuotaManager::~TwQuotaManager() = default;

void TwQuotaManager::openSession() {
    TwAuthToken token;
    token.roles |= TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(u"datastoreQuotaManager");
    m_session->open(token);
}

void TwQuotaManager::configure(TwConfigElement*) { TwFunctionTrace trace(s_log, "configure"); }

std::unique_ptr<TwResourceMetrics> TwQuotaManager::getResourceMetrics(int32_t userId, bool create) {
    const TwDsId dsid = TwDsIdManager::instance().getQuotaDsId(static_cast<uint32_t>(userId));
    std::unique_ptr<TwDatastoreObject> object;
    const int status = m_session->getObject(dsid, object);
    if (status == 0) {
        if (auto* metrics = dynamic_cast<TwResourceMetrics*>(object.get())) {
            object.release();
            return std::unique_ptr<TwResourceMetrics>(metrics);
        }
        TW_LOG_ERROR(s_log, "invalid resource metrics at " << dsid);
        return nullptr;
    }
    if (status == 1 && create) {
        TW_LOG_DEBUG2(s_log, "initializing resource metrics for user " << userId);
        auto metrics = std::make_unique<TwResourceMetrics>();
        metrics->setPath(dsid);
        const int saved = m_session->saveObject(*metrics, 0);
        if (saved != 0) {
            TW_LOG_ERROR(s_log, "save failed at " << dsid << " with status " << saved);
            return nullptr;
        }
        return metrics;
    }
    TW_LOG_ERROR(s_log, "resource metrics lookup failed at " << dsid << " with status " << status);
    return nullptr;
}

bool TwQuotaManager::setQuota(int32_t kind, int32_t userId, int64_t quota) {
    std::unique_ptr<TwResourceMetrics> metrics = getResourceMetrics(userId, true);
    if (!metrics) {
        TW_LOG_ERROR(s_log, "setQuota failed");
        return false;
    }
    const int64_t previous = metrics->getQuota(kind);
    if (previous == quota) {
        TW_LOG_DEBUG2(s_log, "setQuota: values identical");
        return true;
    }
    metrics->setQuota(kind, quota);
    TW_LOG_INFO(s_log, "UserId:" << userId << ", setQuota: resource " << getResourceKey(kind) << ", prev quota "
                                 << previous << ", new quota " << quota << " at path " << metrics->getPath());
    if (m_session->saveObject(*metrics, 0) != 0) {
        TW_LOG_ERROR(s_log, "resource metric save failed at " << metrics->getPath());
        return false;
    }
    return true;
}
