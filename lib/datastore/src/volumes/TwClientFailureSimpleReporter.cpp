#include "TwClientFailureSimpleReporter.h"

#include <ostream>

#include "TwClientFailureReport.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwTask.h"

TW_LOG_CATEGORY(s_log, "datastore.client_failure_reporter");

namespace {

// Hears one save and deletes itself after the answer.
class SaveListener : public TwDatastoreResponseListener {
public:
    explicit SaveListener(const TwString& name)
        : TwDatastoreResponseListener(TwThreadTaskManager::instance()), m_name(name) {}
    void handleSaveResponse(std::unique_ptr<TwRecord> record, int status) override {
        const TwDsId path = record ? TwDatastoreObject::pathOf(*record) : TwDsId();
        if (status != 0)
            TW_LOG_NOTICE(s_log, m_name << " - Error occured while saving failure object. dsid = " << path
                                        << ", status = " << status);
        else
            TW_LOG_DEBUG2(s_log, m_name << " - Saved failure object. dsid = " << path);
        delete this;
    }

private:
    const TwString m_name;
};

}  // namespace

TwClientFailureSimpleReporter::TwClientFailureSimpleReporter(const TwString& name, TwWorkspaceIdRepository* repository)
    : m_name(name), m_repository(repository ? repository : &TwWorkspaceIdRepository::instance()) {}

TwClientFailureSimpleReporter::~TwClientFailureSimpleReporter() {
    bool registered = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        registered = m_registered;
    }
    if (registered)
        m_repository->removeListener(this);
}

void TwClientFailureSimpleReporter::start() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_registered)
            return;
        m_registered = true;
    }
    m_repository->addListener(this);
}

void TwClientFailureSimpleReporter::handleWorkspaceId(const TwPath& workspaceId) {
    std::lock_guard<std::mutex> g(m_lock);
    m_workspaceId = workspaceId;
    m_userId = workspaceId.getBucketId();
}

TwPath TwClientFailureSimpleReporter::getWorkspaceId() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_workspaceId;
}

int TwClientFailureSimpleReporter::saveFailureObject(TwDatastoreSession& session, TwClientFailureReportObject& object) {
    object.setOwner(getWorkspaceId(), static_cast<uint32_t>(m_userId.load()));
    session.saveRecordAsync(object, new SaveListener(m_name), 0);
    return 0;
}
