// Differential uploads end to end on a SQLite client volume and real files: the test plays the
// service (rdiff makes the signature and applies the client's delta, saves move the request's
// state as the replication from the service would), and checks the eligibility rules, the
// events, the listeners, the temporary files and the endings that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <mutex>
#include <random>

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
#include "TwSessionTestSupport.h"
#include "TwTaskGroup.h"
#include "TwTestSupport.h"

namespace {

const uint32_t kUser = 42;  // the login that GivingLoginHandler hands out

std::string run(const std::string& command) {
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

TEST_F(DiffSyncCycle, AChangedFileGoesUpAsADeltaThatPatchesTheOldContent) {
    const std::string oldContent = content(3 * 1024 * 1024, 1);
    const std::string newContent = edited(oldContent);
    makeTarget(oldContent, newContent);
    Listener a, b;
    start(a, b);

    std::unique_ptr<TwDiffSyncRequest> r = waitForState(TwDiffSyncRequest::SIGNATURE_PENDING);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(m_view->paths().size(), 1u);  // two starts, one request
    EXPECT_TRUE(r->getHaveLocalTarget());
    EXPECT_EQ(r->getTarget().getText(), u"/tw/42/doc");
    EXPECT_EQ(r->getTargetKey(), u"!3_2");
    ASSERT_TRUE(test::waitFor([&] { return m_events.saw(1); }));
    EXPECT_EQ(m_events.texts().front(), "{target_dsid=/tw/42/doc key=!3_2 target_display=doc.bin state=invalid}");
    std::unique_ptr<TwDatastoreObject> stored;
    ASSERT_EQ(0, m_service->getObject(TwDsId(u"/tw/42/doc"), stored));
    EXPECT_NE(dynamic_cast<TwFileGroup&>(*stored).getFileInfo(u"!3_2")->getFileHash(), nullptr);

    // Progress of the request's versions, while the manager knows its target.
    struct Progress {
        const char16_t* key;
        int64_t done;
        int expected;  // -1: nothing posted
    } progress[] = {{u"delta", 500, 4}, {u"delta", 1000, 5}, {u"signature", 10, 2}, {u"basis", 10, -1}};
    twtest::MessageCapture errors("datastore.diff_sync_manager", TW_LEVEL_ERROR);
    for (const Progress& p : progress) {
        const size_t before = m_events.states().size();
        m_manager->notifyFileTransferProgress(r->getPath(), p.key, p.done, 1000);
        const auto states = m_events.states();
        if (p.expected < 0) {
            EXPECT_EQ(states.size(), before);
            EXPECT_TRUE(errors.hasErrorLine("TwDiffSyncManager.cpp", "notifyFileTransferProgress: " +
                                                                         toUtf8(r->getPath().getText()) +
                                                                         ":basis has invalid key"));
        } else {
            ASSERT_EQ(states.size(), before + 1);
            EXPECT_EQ(states.back(), static_cast<uint32_t>(p.expected));
        }
    }

    // The service signs its copy of the old content.
    const std::string oldPath = pool("tw/42/doc.!3_1");
    const std::string signature = m_dir.native("service.sig");
    ASSERT_EQ(run("rdiff signature '" + oldPath + "' '" + signature + "'"), "");
    attachSignature(*r, signature);

    r = waitForState(TwDiffSyncRequest::PATCH_PENDING);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(test::waitFor([&] { return m_events.saw(4); }));
    EXPECT_TRUE(m_events.saw(3));
    TwFileInfo* delta = r->getFileInfo(u"delta");
    ASSERT_NE(delta, nullptr);
    EXPECT_EQ(delta->getUploadPriority(), 2147483647u);
    EXPECT_FALSE(r->getSignatureInfo()->hasLocalCopy());
    EXPECT_EQ(r->getSignatureInfo()->getLocalSize(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_signatureFile));

    // The service applies the delta to its old copy: the new content comes out.
    const std::string deltaPath = toUtf8(TwURL(delta->getStorageKey()).getPath());
    const std::string patched = m_dir.native("patched");
    ASSERT_EQ(run("rdiff patch '" + oldPath + "' '" + deltaPath + "' '" + patched + "'"), "");
    EXPECT_EQ(run("cmp -s '" + patched + "' '" + pool("tw/42/doc.!3_2") + "'"), "");
    EXPECT_LT(std::filesystem::file_size(deltaPath), newContent.size() / 4);

    const TwDsId requestPath = r->getPath();
    serviceSave(*r, TwDiffSyncRequest::COMPLETED);
    ASSERT_TRUE(test::waitFor([&] { return a.answers().size() == 1 && b.answers().size() == 1; }));
    EXPECT_TRUE(m_events.saw(6));
    EXPECT_EQ(a.answers(), std::vector<bool>{true});
    EXPECT_EQ(b.answers(), std::vector<bool>{true});
    EXPECT_TRUE(a.onOwnGroup() && b.onOwnGroup());
    ASSERT_TRUE(test::waitFor([&] { return !m_manager->isActive(TwDsId(u"/tw/42/doc"), u"!3_2"); }));
    EXPECT_EQ(m_service->getObject(requestPath, stored), 1);
    EXPECT_EQ(m_manager->getLastChangeId(requestPath), 4294967295LL);
    EXPECT_FALSE(m_manager->hasTimeoutTask(requestPath));
    EXPECT_FALSE(std::filesystem::exists(deltaPath));
    EXPECT_FALSE(m_manager->hasFailed(TwDsId(u"/tw/42/doc"), u"!3_2"));
}

TEST_F(DiffSyncCycle, AServiceFailureRemovesTheTemporaryFilesAndBlocksTheVersion) {
    const std::string oldContent = content(1024 * 1024 + 10, 2);
    makeTarget(oldContent, edited(oldContent));
    Listener a, b;
    start(a, b);
    std::unique_ptr<TwDiffSyncRequest> r = waitForState(TwDiffSyncRequest::SIGNATURE_PENDING);
    ASSERT_NE(r, nullptr);
    const std::string signature = m_dir.native("service.sig");
    ASSERT_EQ(run("rdiff signature '" + pool("tw/42/doc.!3_1") + "' '" + signature + "'"), "");
    attachSignature(*r, signature);
    r = waitForState(TwDiffSyncRequest::PATCH_PENDING);
    ASSERT_NE(r, nullptr);
    const std::string deltaPath = toUtf8(TwURL(r->getFileInfo(u"delta")->getStorageKey()).getPath());
    ASSERT_TRUE(std::filesystem::exists(deltaPath));

    serviceSave(*r, TwDiffSyncRequest::FAILED);
    ASSERT_TRUE(test::waitFor([&] { return a.answers().size() == 1 && b.answers().size() == 1; }));
    EXPECT_EQ(a.answers(), std::vector<bool>{false});
    EXPECT_TRUE(m_events.saw(7));
    EXPECT_FALSE(std::filesystem::exists(deltaPath));
    EXPECT_FALSE(std::filesystem::exists(m_signatureFile));
    EXPECT_TRUE(m_manager->hasFailed(TwDsId(u"/tw/42/doc"), u"!3_2"));

    twtest::MessageCapture log("datastore.diff_sync_manager", TW_LEVEL_DEBUG2);
    EXPECT_FALSE(m_manager->isEligibleForDifferentialUpload(*m_target, u"!3_2"));
    EXPECT_TRUE(sessiontest::logged(log, "/tw/42/doc:!3_2 is not eligible for differential upload due to prior failure"));
}

TEST_F(DiffSyncCycle, AGarbageSignatureFailsTheRequest) {
    const std::string oldContent = content(1024 * 1024, 3);
    makeTarget(oldContent, edited(oldContent));
    Listener a, b;
    start(a, b);
    std::unique_ptr<TwDiffSyncRequest> r = waitForState(TwDiffSyncRequest::SIGNATURE_PENDING);
    ASSERT_NE(r, nullptr);
    m_dir.write("garbage.sig", "this is no signature at all");
    twtest::MessageCapture log("datastore.diff_sync_manager", TW_LEVEL_DEBUG2);
    attachSignature(*r, m_dir.native("garbage.sig"));
    ASSERT_TRUE(test::waitFor([&] { return a.answers().size() == 1; }));
    EXPECT_EQ(a.answers(), std::vector<bool>{false});
    EXPECT_TRUE(sessiontest::logged(log, "THROW: TwDatastoreException: generateDelta openBasisReadTxn: target unavailable"));
    EXPECT_TRUE(sessiontest::logged(log, "deleteTmpFile: file not found"));
    EXPECT_FALSE(std::filesystem::exists(m_signatureFile));
    // No delta file is left in the request's slot.
    EXPECT_FALSE(std::filesystem::exists(pool(toUtf8(r->getPath().getText()).substr(1) + ".delta")));
    EXPECT_TRUE(m_manager->hasFailed(TwDsId(u"/tw/42/doc"), u"!3_2"));
}

TEST_F(DiffSyncCycle, ARequestThatDoesNotMoveOnTimesOut) {
    const std::string oldContent = content(1024 * 1024, 4);
    makeTarget(oldContent, edited(oldContent));
    m_manager->setTimeoutDelay(TwTimeValue::fromMillis(300));
    twtest::MessageCapture log("datastore.diff_sync_manager", TW_LEVEL_DEBUG2);
    Listener a, b;
    start(a, b);
    std::unique_ptr<TwDiffSyncRequest> r = waitForState(TwDiffSyncRequest::SIGNATURE_PENDING);
    ASSERT_NE(r, nullptr);
    serviceSave(*r, TwDiffSyncRequest::SIGNATURE_PENDING);  // delivered: the time-out starts
    ASSERT_TRUE(test::waitFor([&] { return a.answers().size() == 1; }));
    EXPECT_EQ(a.answers(), std::vector<bool>{false});
    EXPECT_TRUE(log.hasErrorLine("TwDiffSyncManager.cpp",
                                 "The was a timeout while doing a differential update for: /tw/42/doc/!3_2"));
    std::unique_ptr<TwDatastoreObject> gone;
    EXPECT_EQ(m_service->getObject(r->getPath(), gone), 1);

    // A time-out for a request that is gone only says so.
    log.clear();
    m_manager->handleTimeout(TwDsId(u"/tw/42/doc"), u"!3_2", r->getPath());
    EXPECT_TRUE(sessiontest::logged(log, "Differential request for /tw/42/doc/!3_2completed before timeout"));
}

// Eligibility needs an enabled manager, a version of at least 1 MiB here and not on the server,
// and its previous version on the server.
TEST(TwDiffSyncManager, EligibilityOfVersions) {
    struct Case {
        const char* name;
        int64_t size;
        bool onServer;
        const char16_t* previousKey;
        bool previousOnServer;
        bool localCopy;
        bool eligible;
    } cases[] = {
        {"1 MiB", 1048576, false, u"!3_1", true, true, true},
        {"a byte short", 1048575, false, u"!3_1", true, true, false},
        {"negative size", -1, false, u"!3_1", true, true, false},
        {"previous key names no version", 2000000, false, u"!3_9", true, true, false},
        {"previous version not on server", 2000000, false, u"!3_1", false, true, false},
        {"already on the server", 2000000, true, u"!3_1", true, true, false},
        {"no local copy", 2000000, false, u"!3_1", true, false, false},
    };
    TwDiffSyncManager manager;
    manager.setEnabled(true);
    for (const Case& c : cases) {
        TwFileGroup group;
        group.setPath(TwDsId(u"/tw/42/doc"));
        TwFileInfo previous;
        previous.setPresentOnServer(c.previousOnServer);
        group.addGlobalFile(u"!3_1", previous);
        TwFileInfo info;
        info.setTotalSize(c.size);
        info.setPresentOnServer(c.onServer);
        info.setHaveLocalCopy(c.localCopy);
        info.setPreviousKey(c.previousKey);
        group.addGlobalFile(u"!3_2", info);
        EXPECT_EQ(manager.isEligibleForDifferentialUpload(group, u"!3_2"), c.eligible) << c.name;
        if (c.eligible) {
            manager.setEnabled(false);
            EXPECT_FALSE(manager.isEligibleForDifferentialUpload(group, u"!3_2")) << c.name;
            manager.setEnabled(true);
        }
    }
    TwDiffSyncRequest request(TwDsId(u"/tw/42/doc"), u"!3_2");
    request.setPath(TwDsId(u"/tw/42/req"));
    twtest::MessageCapture log("datastore.diff_sync_manager", TW_LEVEL_DEBUG2);
    EXPECT_FALSE(manager.isEligibleForDifferentialUpload(request, u"!3_2"));
    EXPECT_TRUE(log.messages().empty());

    manager.setEnabled(false);
    manager.start();
    EXPECT_TRUE(sessiontest::logged(log, "TwDiffSyncManager not enabled.  This message should appear on all servers"));
    EXPECT_FALSE(manager.getSession().isOpen());
}

}  // namespace
