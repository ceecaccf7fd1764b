#include "TwClientFailureReporter.h"

#include <chrono>
#include <thread>

#include "TwAuthToken.h"
#include "TwClientFailureReport.h"
#include "TwDatastoreResponseListener.h"
#include "TwLog.h"
#include "TwLoginManager.h"

TW_LOG_CATEGORY(s_log, "datastore.client_failure_reporter");

namespace {

bool validUserId(int32_t id) { return id != 0 && id != -1; }

}  // namespace

TwClientFailureReporterConfigListener::~TwClientFailureReporterConfigListener() = default;
TwClientFailureReporterConfiguratorInterface::~TwClientFailureReporterConfiguratorInterface() = default;
TwClientFailureReportSaverListener::~TwClientFailureReportSaverListener() = default;
TwClientFailureReportSaverInterface::~TwClientFailureReportSaverInterface() = default;
TwClientFailureReportDeleterInterface::~TwClientFailureReportDeleterInterface() = default;
TwClientFailureSummaryReporterInterface::~TwClientFailureSummaryReporterInterface() = default;
TwClientFailureReporterInterface::~TwClientFailureReporterInterface() = default;

// ----- reporter

TwClientFailureReporter::TwClientFailureReporter(TwWorkspaceIdRepository* repository)
    : m_session(TwThreadTaskManager::instance()) {
    m_starter = std::make_unique<Starter>(*this, repository ? *repository : TwWorkspaceIdRepository::instance());
}

TwClientFailureReporter::~TwClientFailureReporter() {
    if (m_configurator)
        m_configurator->removeListener(this);
    m_starter.reset();
    m_session.close();
}

void TwClientFailureReporter::setConfigurator(TwClientFailureReporterConfiguratorInterface* configurator) {
    m_configurator = configurator;
    if (m_configurator)
        m_configurator->addListener(this);
}

void TwClientFailureReporter::setSaver(std::shared_ptr<TwClientFailureReportSaverInterface> saver) {
    m_saver = std::move(saver);
}

void TwClientFailureReporter::setDeleter(TwClientFailureReportDeleterInterface* deleter) { m_deleter = deleter; }

void TwClientFailureReporter::setSummaryReporter(std::shared_ptr<TwClientFailureSummaryReporterInterface> summary) {
    m_summary = std::move(summary);
}

bool TwClientFailureReporter::start() {
    if (m_session.isOpen())
        return true;
    TwAuthToken token(u"(local)", u"", 0, 0, u"127.0.0.1", u"(unknown)");
    token.roles |= 4;
    m_session.open(token);
    if (m_configurator)
        m_configurator->start(&m_session);
    m_starter->arm();
    return false;
}

void TwClientFailureReporter::stop() { m_session.close(); }

void TwClientFailureReporter::startReporting(const TwPath& workspaceId, int32_t userId) {
    std::lock_guard<std::mutex> g(m_lock);
    m_userId = userId;
    if (m_deleter)
        m_deleter->start(&m_session, userId);
    if (m_saver)
        m_saver->start(&m_session, workspaceId, static_cast<uint32_t>(userId));
    onReportingStarted();
    TW_LOG_INFO(s_log, "client failure reporter started. " << typeName());
}

void TwClientFailureReporter::onReportSaved(TwClientFailureReportObject* /*report*/, int status, const TwString& tag) {
    if (status == 0)
        TW_LOG_INFO(s_log, "Saving a failure report object succeeded. " << tag);
    else
        TW_LOG_INFO(s_log, "Saving a failure report object failed with error status. " << status << ":" << tag);
}

// ----- starter

TwClientFailureReporter::Starter::Starter(TwClientFailureReporter& reporter, TwWorkspaceIdRepository& repository)
    : m_reporter(reporter), m_repository(repository), m_task(reporter) {
    m_repository.addListener(this);
}

TwClientFailureReporter::Starter::~Starter() {
    m_repository.removeListener(this);
    m_task.done = true;
    m_task.complete();  // waits for a poll in progress
}

void TwClientFailureReporter::Starter::handleWorkspaceId(const TwPath& workspaceId) {
    std::lock_guard<std::mutex> g(m_lock);
    m_workspaceId = workspaceId;
    if (m_started)
        tryStart();
}

void TwClientFailureReporter::Starter::arm() {
    std::lock_guard<std::mutex> g(m_lock);
    m_started = true;
    tryStart();
}

void TwClientFailureReporter::Starter::tryStart() {
    if (m_workspaceId.isEmpty())
        return;
    const int32_t userId = TwLoginManager::instance().getUserId();
    if (validUserId(userId)) {
        m_reporter.startReporting(m_workspaceId, userId);
        return;
    }
    m_task.workspaceId = m_workspaceId;
    m_task.done = false;
    m_task.schedule();
}

void TwClientFailureReporter::Starter::WaitUserIdTask::execute() {
    while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done.load())
            break;
        const int32_t userId = TwLoginManager::instance().getUserId();
        if (validUserId(userId)) {
            m_reporter.startReporting(workspaceId, userId);
            done = true;
        }
    }
}

// ----- saver

class TwClientFailureReportSaver::SaveListener : public TwDatastoreResponseListener {
public:
    SaveListener(TwTaskGroup* group, TwClientFailureReportSaverListener* listener, const TwString& tag)
        : TwDatastoreResponseListener(group), m_listener(listener), m_tag(tag) {}
    void handleSaveObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override {
        auto* report = dynamic_cast<TwClientFailureReportObject*>(object.get());
        if (m_listener)
            m_listener->onReportSaved(report, status, m_tag);
        object.reset();
        delete this;  // the response is its only callback
    }

private:
    TwClientFailureReportSaverListener* m_listener;
    TwString m_tag;
};

TwClientFailureReportSaver::TwClientFailureReportSaver(TwThreadTaskManager* manager)
    : m_group(true, true, manager) {}

TwClientFailureReportSaver::~TwClientFailureReportSaver() {
    m_group.waitForAllTasks();
    m_group.stop();
}

void TwClientFailureReportSaver::start(TwDatastoreSession* session, const TwPath& workspaceId, uint32_t userId) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_session)
        return;
    m_session = session;
    m_workspaceId = workspaceId;
    m_userId = userId;
    m_group.start();
    TW_LOG_INFO(s_log, "saver started. workspace=" << workspaceId << " user=" << userId);
}

bool TwClientFailureReportSaver::isStarted() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_session != nullptr;
}

void TwClientFailureReportSaver::saveObject(TwClientFailureReportObject& report,
                                            TwClientFailureReportSaverListener* listener, const TwString& tag) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_session) {
        TW_LOG_INFO(s_log, "Ignored saveObject before saver start. " << tag);
        return;
    }
    report.setOwner(m_workspaceId, m_userId);
    m_session->saveRecordAsync(report, new SaveListener(&m_group, listener, tag), 0);
}
