#pragma once
// Failure reporting of the client: reporters count the client's own failures and save report
// objects into the user's own bucket, where the service reads them. The base holds the
// reporter's collaborators (configurator, saver, report deleter, summary reporter) and a
// datastore session of its own, and starts reporting (the saver and the deleter) only once
// both this computer's workspace id and the logged-in user's id are known. The saver stamps
// each report with the workspace and the user and saves it asynchronously; one saver serves
// the reporters of one owner.
//
// Log lines go to "datastore.client_failure_reporter".
#include <cstdint>
#include <memory>
#include <mutex>

#include "TwDatastoreSession.h"
#include "TwPath.h"
#include "TwString.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwWorkspaceIdRepository.h"

class TwClientFailureReportObject;
class TwConfigElement;
class TwThreadTaskManager;

// Told of its part of the failure report configuration.
class TwClientFailureReporterConfigListener {
public:
    virtual void configure(TwConfigElement* element) = 0;
    virtual void reconfigure(TwConfigElement* element) = 0;
    virtual ~TwClientFailureReporterConfigListener();
};

// The source of the reporters' configuration.
class TwClientFailureReporterConfiguratorInterface {
public:
    virtual ~TwClientFailureReporterConfiguratorInterface();
    virtual void addListener(TwClientFailureReporterConfigListener* listener) = 0;
    virtual void removeListener(TwClientFailureReporterConfigListener* listener) = 0;
    // Reads the configuration through the session; calls after the first do nothing.
    virtual void start(TwDatastoreSession* session) = 0;
};

// Told of the outcome of one report's save.
class TwClientFailureReportSaverListener {
public:
    // The report as the datastore returned it (may be null, not owned), the datastore status
    // and the tag the reporter passed to saveObject.
    virtual void onReportSaved(TwClientFailureReportObject* report, int status, const TwString& tag) = 0;
    virtual ~TwClientFailureReportSaverListener();
};

class TwClientFailureReportSaverInterface {
public:
    virtual void start(TwDatastoreSession* session, const TwPath& workspaceId, uint32_t userId) = 0;
    // The report stays the caller's; the listener must outlive the answer.
    virtual void saveObject(TwClientFailureReportObject& report, TwClientFailureReportSaverListener* listener,
                            const TwString& tag) = 0;
    virtual ~TwClientFailureReportSaverInterface();
};

class TwClientFailureReportDeleterInterface {
public:
    virtual void start(TwDatastoreSession* session, int32_t userId) = 0;
    virtual ~TwClientFailureReportDeleterInterface();
};

class TwClientFailureSummaryReporterInterface {
public:
    // time in milliseconds since 1970, 0 meaning now.
    virtual void addFailure(const TwString& description, int64_t time) = 0;
    virtual ~TwClientFailureSummaryReporterInterface();
};

class TwClientFailureReporterInterface {
public:
    virtual void setConfigurator(TwClientFailureReporterConfiguratorInterface* configurator) = 0;
    virtual void setSaver(std::shared_ptr<TwClientFailureReportSaverInterface> saver) = 0;
    virtual void setDeleter(TwClientFailureReportDeleterInterface* deleter) = 0;
    virtual void setSummaryReporter(std::shared_ptr<TwClientFailureSummaryReporterInterface> summary) = 0;
    virtual TwClientFailureReporterConfiguratorInterface* getConfigurator() = 0;
    virtual std::shared_ptr<TwClientFailureReportSaverInterface> getSaver() = 0;
    virtual TwClientFailureReportDeleterInterface* getDeleter() = 0;
    virtual std::shared_ptr<TwClientFailureSummaryReporterInterface> getSummaryReporter() = 0;
    virtual ~TwClientFailureReporterInterface();
    // Called once the deleter and the saver have started.
    virtual void onReportingStarted() = 0;
};

class TwClientFailureReporter : public TwClientFailureReporterInterface,
                                public TwClientFailureReporterConfigListener,
                                public TwClientFailureReportSaverListener {
public:
    // The collaborators unset, the session closed, the starter registered with the process's
    // workspace id repository (or the one given, for tests).
    explicit TwClientFailureReporter(TwWorkspaceIdRepository* repository = nullptr);
    ~TwClientFailureReporter() override;
    TwClientFailureReporter(const TwClientFailureReporter&) = delete;
    TwClientFailureReporter& operator=(const TwClientFailureReporter&) = delete;

    void setConfigurator(TwClientFailureReporterConfiguratorInterface* configurator) override;
    void setSaver(std::shared_ptr<TwClientFailureReportSaverInterface> saver) override;
    void setDeleter(TwClientFailureReportDeleterInterface* deleter) override;
    void setSummaryReporter(std::shared_ptr<TwClientFailureSummaryReporterInterface> summary) override;
    TwClientFailureReporterConfiguratorInterface* getConfigurator() override { return m_configurator; }
    std::shared_ptr<TwClientFailureReportSaverInterface> getSaver() override { return m_saver; }
    TwClientFailureReportDeleterInterface* getDeleter() override { return m_deleter; }
    std::shared_ptr<TwClientFailureSummaryReporterInterface> getSummaryReporter() override { return m_summary; }
    void onReportingStarted() override {}

    // True when the session was open already (nothing happens); else opens it, starts the
    // configurator, arms the starter and returns false.
    bool start();
    // Closes the session (and the queries still open on it).
    void stop();
    bool isStarted() { return m_session.isOpen(); }
    // Starts the deleter and the saver for the user; may run more than once.
    void startReporting(const TwPath& workspaceId, int32_t userId);
    int32_t getUserId() const { return m_userId.load(); }
    void onReportSaved(TwClientFailureReportObject* report, int status, const TwString& tag) override;

    // The reporter's type name, for the log line of startReporting.
    virtual const char* typeName() const { return "TwClientFailureReporter"; }

protected:
    TwDatastoreSession& session() { return m_session; }

private:
    // Waits for the workspace id and then for a valid user id.
    class Starter : public TwWorkspaceIdRepositoryListener {
    public:
        Starter(TwClientFailureReporter& reporter, TwWorkspaceIdRepository& repository);
        ~Starter() override;
        void handleWorkspaceId(const TwPath& workspaceId) override;
        // Sets the started flag and tries to start reporting.
        void arm();

    private:
        // Polls every 100 ms until the user id is valid, then starts reporting.
        class WaitUserIdTask : public TwTask {
        public:
            explicit WaitUserIdTask(TwClientFailureReporter& reporter) : TwTask(0), m_reporter(reporter) {}
            void execute() override;
            TwPath workspaceId{u'/'};
            std::atomic<bool> done{false};

        private:
            TwClientFailureReporter& m_reporter;
        };
        void tryStart();  // under m_lock

        TwClientFailureReporter& m_reporter;
        TwWorkspaceIdRepository& m_repository;
        bool m_started = false;
        TwPath m_workspaceId{u'/'};
        std::mutex m_lock;
        WaitUserIdTask m_task;
    };

    TwClientFailureReporterConfiguratorInterface* m_configurator = nullptr;
    std::shared_ptr<TwClientFailureReportSaverInterface> m_saver;
    TwClientFailureReportDeleterInterface* m_deleter = nullptr;
    std::shared_ptr<TwClientFailureSummaryReporterInterface> m_summary;
    TwDatastoreSession m_session;
    std::atomic<int32_t> m_userId{0};
    std::mutex m_lock;
    std::unique_ptr<Starter> m_starter;
};

// Saves reports into the user's bucket on the session the first reporting reporter gives it.
class TwClientFailureReportSaver : public TwClientFailureReportSaverInterface {
public:
    // A serialized group on the manager (null: the default one) delivers the outcomes.
    explicit TwClientFailureReportSaver(TwThreadTaskManager* manager = nullptr);
    // Waits for the outstanding outcomes, then stops the group.
    ~TwClientFailureReportSaver() override;

    // Keeps the first session, workspace and user; later calls do nothing.
    void start(TwDatastoreSession* session, const TwPath& workspaceId, uint32_t userId) override;
    // Before start the report is dropped with a log line and the listener never hears of it.
    void saveObject(TwClientFailureReportObject& report, TwClientFailureReportSaverListener* listener,
                    const TwString& tag) override;
    bool isStarted();

private:
    class SaveListener;

    TwDatastoreSession* m_session = nullptr;
    TwTaskGroup m_group;
    TwPath m_workspaceId{u'/'};
    uint32_t m_userId = 0;
    std::mutex m_lock;
};
