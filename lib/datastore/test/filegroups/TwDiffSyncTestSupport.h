#pragma once
// The differential-upload tests' service: a SQLite client volume with the user's bucket, the
// target file on a local file server, a view of the requests, saves that replicate from the
// service, rdiff to sign and patch, and listeners and events that record what they hear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwClientVolumeDbSchema.h"
#include "TwDatastoreSession.h"
#include "TwDiffSyncManager.h"
#include "TwDiffSyncRequest.h"
#include "TwDiffSyncRsyncCodec.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwFileTransferEvents.h"
#include "TwLocalStorageTestSupport.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwPlatformEvent.h"
#include "TwQuery.h"
#include "TwQuota.h"
#include "TwRecord.h"
#include "TwTaskGroup.h"
#include "TwTestSupport.h"

namespace diffsynctest {

const uint32_t kUser = 42;  // the login that GivingLoginHandler hands out

inline std::string run(const std::string& command) {
    const int rc = std::system(command.c_str());
    return rc == 0 ? std::string() : "command failed: " + command;
}

// The states of the differential-upload events of one target.
class EventLog : public TwPlatformEventListener {
public:
    EventLog() { TwPlatformEventManager::instance().addListener(this); }
    ~EventLog() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent* event, int32_t) override {
        auto* diff = dynamic_cast<const TwDiffTransferStatusEvent*>(event);
        if (!diff || !diff->getStatus())
            return;
        std::lock_guard<std::mutex> g(m_lock);
        m_states.push_back(diff->getStatus()->state);
        m_texts.push_back(toUtf8(diff->getStatus()->toString()));
    }
    std::vector<uint32_t> states() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_states;
    }
    bool saw(uint32_t state) {
        auto s = states();
        return std::find(s.begin(), s.end(), state) != s.end();
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_texts;
    }

private:
    std::mutex m_lock;
    std::vector<uint32_t> m_states;
    std::vector<std::string> m_texts;
};

// Told on its own serial group; records each answer and whether it came on that group.
class Listener : public TwDiffSyncListener {
public:
    Listener() : TwDiffSyncListener(new TwTaskGroup(true, true, TwThreadTaskManager::instance())), m_group(getTaskGroup()) {
        m_group->start();
    }
    ~Listener() override {
        m_group->stop();
        delete m_group;
    }
    void handleDiffSyncComplete(bool success, const TwDsId&, const char16_t*) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_answers.push_back(success);
        m_onOwnGroup = m_onOwnGroup && m_group->isCallerInTask();
    }
    std::vector<bool> answers() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_answers;
    }
    bool onOwnGroup() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_onOwnGroup;
    }

private:
    TwTaskGroup* m_group;
    std::mutex m_lock;
    std::vector<bool> m_answers;
    bool m_onOwnGroup = true;
};

// Every request the volume holds, as the service sees them.
class ServiceView : public TwQueryListener {
public:
    explicit ServiceView(TwDatastoreSession* session) : TwQueryListener(session) {}
    using TwQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges>, bool) override {
        if (auto* request = dynamic_cast<TwDiffSyncRequest*>(object.get())) {
            std::lock_guard<std::mutex> g(m_lock);
            m_paths.insert(request->getPath());
        }
    }
    std::set<TwDsId> paths() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_paths;
    }

private:
    std::mutex m_lock;
    std::set<TwDsId> m_paths;
};

class DiffSyncCycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_login.loadLogin());
        TwThreadTaskManager::instance()->start();  // the service's callbacks and the listeners' groups
        TwClientVolumeDbSchema schema;
        m_volume = std::make_unique<TwLocalVolume>();
        m_volume->setDatabase(schema.initDb(TwPath(m_dir.tw("lvol.db"), u'/')));
        m_volume->setVolumeId(3);
        m_volume->setServer(false);
        ASSERT_TRUE(m_volume->open());
        m_service = std::make_unique<TwDatastoreSession>(m_volume.get(), TwThreadTaskManager::instance(), TwPath(u"/tw/42"));
        m_service->open(TwAuthToken(u"(local)", u"svc", kUser, TwAuthToken::ROLE_SUPER_USER, u"127.0.0.1", u"tests"));
        // The user's resource metrics, which every save of a file group charges.
        TwResourceMetrics metrics;
        metrics.setPath(TwDsIdManager::instance().getQuotaDsId(kUser));
        ASSERT_EQ(0, m_service->saveObject(metrics, 0));
        m_view = std::make_unique<ServiceView>(m_service.get());
        m_viewQuery = std::make_unique<TwQuery>(m_service.get(), false);
        m_viewQuery->setPath(TwPath(u"/tw/42"));
        m_viewQuery->addTest(TwObjectType(u"TwDiffSyncRequest"), nullptr);
        m_view->resume();
        ASSERT_EQ(0, m_viewQuery->open(m_view.get(), 1, false));

        m_manager = std::make_unique<TwDiffSyncManager>(m_volume.get());
        m_manager->setEnabled(true);
        m_manager->setCodec(&TwDiffSyncRsyncCodec::instance());
    }
    void TearDown() override {
        if (m_manager)
            m_manager->stop();
        m_manager.reset();
        m_viewQuery.reset();
        m_view.reset();
        m_service->close();
        m_volume->close();
        TwLoginManagerTestAccess::reset();
    }

    std::string pool(const std::string& rel) { return m_dir.native("pool/" + rel); }
    TwString fileKey(const std::string& rel) { return u"file://" + m_dir.tw("pool/" + rel); }

    // The target /tw/42/<name>: version !3_1 on the server with the old content, version !3_2
    // of the new content only here.
    void makeTarget(const std::string& oldContent, const std::string& newContent) {
        m_dir.write("pool/tw/42/doc.!3_1", oldContent);
        m_dir.write("pool/tw/42/doc.!3_2", newContent);
        m_target = std::make_unique<TwFileGroup>();
        m_target->setPath(TwDsId(u"/tw/42/doc"));
        m_target->setName(u"doc.bin");
        TwFileInfo info;
        m_target->addGlobalFile(u"!3_1", info);
        m_target->addGlobalFile(u"!3_2", info);
        TwFileInfo* old = m_target->getFileInfo(u"!3_1");
        old->linkToFile(fileKey("tw/42/doc.!3_1"), u"", TwMediaType());
        old->setPresentOnServer(true);
        TwFileInfo* changed = m_target->getFileInfo(u"!3_2");
        changed->linkToFile(fileKey("tw/42/doc.!3_2"), u"", TwMediaType());
        changed->setPreviousKey(u"!3_1");
        ASSERT_EQ(0, m_service->saveObject(*m_target, 0));
    }

    // The one request the view has seen, null until then.
    std::unique_ptr<TwDiffSyncRequest> request() {
        auto paths = m_view->paths();
        if (paths.empty())
            return nullptr;
        std::unique_ptr<TwDatastoreObject> object;
        if (m_service->getObject(*paths.begin(), object) != 0)
            return nullptr;
        return std::unique_ptr<TwDiffSyncRequest>(dynamic_cast<TwDiffSyncRequest*>(object.release()));
    }
    std::unique_ptr<TwDiffSyncRequest> waitForState(uint32_t state) {
        std::unique_ptr<TwDiffSyncRequest> found;
        test::waitFor([&] {
            found = request();
            return found && found->getState() == state;
        });
        return found && found->getState() == state ? std::move(found) : nullptr;
    }

    // Gives every synced field of the record a revision of the service's volume, as a record
    // replicated from the service carries.
    static void fromService(TwRecord& record, uint32_t& serial) {
        for (TwRecordFieldIterator it = record.begin(); it.hasMore(); ++it) {
            TwRecordField field = it.current();
            if (field.flags() & (TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED))
                continue;
            TwRecord sub;
            if (field.valueType() == 5 && field.openRecord(sub))
                fromService(sub, serial);
            TwRevision revision;
            revision.current = TwRevisionPair{1, ++serial};
            revision.master = revision.current;
            field.setRevision(revision);
        }
    }
    // Saves the request as the replication from the service would: fully synced.
    void serviceSave(TwDiffSyncRequest& r, uint32_t state) {
        r.setState(state);
        TwRecord record = *r.getRecord(true);
        fromService(record, m_serial);
        ASSERT_EQ(0, m_service->saveRecord(record, 0x10));
    }
    // The service attaches its signature at the request's "signature" slot and moves the
    // request to DELTA_PENDING; then the signature's download gives the version its local copy
    // (a save of local fields only, so the request stays fully synced).
    void attachSignature(TwDiffSyncRequest& r, const std::string& signatureFile) {
        const std::string rel = toUtf8(r.getPath().getText()).substr(1) + ".signature";
        m_dir.write("pool/" + rel, readFile(signatureFile));
        TwFileInfo info;
        info.setPresentOnServer(true);
        info.setTotalSize(static_cast<int64_t>(readFile(signatureFile).size()));
        r.addGlobalFile(u"signature", info);
        serviceSave(r, TwDiffSyncRequest::DELTA_PENDING);
        std::unique_ptr<TwDatastoreObject> stored;
        ASSERT_EQ(0, m_service->getObject(r.getPath(), stored));
        auto& downloaded = dynamic_cast<TwDiffSyncRequest&>(*stored);
        TwFileInfo* local = downloaded.getSignatureInfo();
        local->setStorageKey(fileKey(rel));
        local->setHaveLocalCopy(true);
        local->setLocalSize(local->getTotalSize());
        ASSERT_EQ(0, m_service->saveObject(downloaded, 0));
        m_signatureFile = pool(rel);
    }
    void start(Listener& a, Listener& b) {
        m_manager->start();
        ASSERT_TRUE(m_manager->isEligibleForDifferentialUpload(*m_target, u"!3_2"));
        EXPECT_TRUE(m_manager->startDifferentialUpload(*m_target, u"!3_2", &a));
        EXPECT_TRUE(m_manager->startDifferentialUpload(*m_target, u"!3_2", &b));
        EXPECT_TRUE(m_manager->startDifferentialUpload(*m_target, u"!3_2", &a));
    }

    static std::string content(size_t size, uint32_t seed) {
        std::mt19937 random(seed);
        std::string out(size, '\0');
        for (char& c : out)
            c = static_cast<char>(random());
        return out;
    }
    // The content with 1 KiB changed at each of 24 scattered places.
    static std::string edited(std::string text) {
        std::mt19937 random(7);
        for (int i = 0; i < 24; ++i) {
            const size_t at = random() % (text.size() - 1024);
            for (size_t j = 0; j < 1024; ++j)
                text[at + j] = static_cast<char>(random());
        }
        return text;
    }

    ScratchDir m_dir;
    twtest::LocalStorageScope m_storage{m_dir.tw("pool")};
    lvtest::GivingLoginHandler m_login;
    std::unique_ptr<TwLocalVolume> m_volume;
    std::unique_ptr<TwDatastoreSession> m_service;
    std::unique_ptr<ServiceView> m_view;
    std::unique_ptr<TwQuery> m_viewQuery;
    std::unique_ptr<TwDiffSyncManager> m_manager;
    std::unique_ptr<TwFileGroup> m_target;
    std::string m_signatureFile;
    uint32_t m_serial = 1000;
    EventLog m_events;
};


}  // namespace diffsynctest
