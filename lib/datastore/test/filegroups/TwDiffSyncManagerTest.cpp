// Differential uploads end to end on a SQLite client volume and real files: the test plays the
// service (rdiff makes the signature and applies the client's delta, saves move the request's
// state as the replication from the service would), and checks the eligibility rules, the
// events, the listeners, the temporary files and the endings that fail.
#include <gtest/gtest.h>

#include "TwDiffSyncTestSupport.h"
#include "TwSessionTestSupport.h"

using namespace diffsynctest;

namespace {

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

namespace {

// A codec whose signature loading fails with an exception that is not the framework's.
class BrokenCodec : public TwDiffSyncCodec {
public:
    std::unique_ptr<TwMerkleTreeFileHash> hashFile(TwStorageTxn& source) override {
        return TwDiffSyncRsyncCodec::instance().hashFile(source);
    }
    std::unique_ptr<TwDeltaSignature> loadSignature(const TwURL&) override { throw std::runtime_error("no memory"); }
    void writeDelta(TwDeltaSignature&, TwURLHandle&, int64_t, TwURLHandle&) override {}
};

// Failures on the client's side end the request, so that the version does not stay under way
// for the rest of the run.
TEST_F(DiffSyncCycle, ClientFailuresEndTheRequest) {
    const std::string oldContent = content(1024 * 1024, 5);
    makeTarget(oldContent, edited(oldContent));
    const TwDsId target(u"/tw/42/doc");

    // A non-framework exception while the delta is made.
    BrokenCodec broken;
    m_manager->setCodec(&broken);
    Listener a, b;
    start(a, b);
    std::unique_ptr<TwDiffSyncRequest> r = waitForState(TwDiffSyncRequest::SIGNATURE_PENDING);
    ASSERT_NE(r, nullptr);
    const std::string signature = m_dir.native("service.sig");
    ASSERT_EQ(run("rdiff signature '" + pool("tw/42/doc.!3_1") + "' '" + signature + "'"), "");
    attachSignature(*r, signature);
    ASSERT_TRUE(test::waitFor([&] { return a.answers().size() == 1; }));
    EXPECT_EQ(a.answers(), std::vector<bool>{false});
    EXPECT_FALSE(m_manager->isActive(target, u"!3_2"));
    EXPECT_FALSE(std::filesystem::exists(pool(toUtf8(r->getPath().getText()).substr(1) + ".delta")));
    EXPECT_FALSE(std::filesystem::exists(m_signatureFile));

    // A time-out whose lookup fails for now waits again instead of leaving the request alone.
    const TwDsId requestPath(u"/tw/42/3_99");
    m_manager->handleTimeout(target, u"!3_7", requestPath);
    EXPECT_FALSE(m_manager->hasTimeoutTask(requestPath));  // the request is gone: nothing to wait for
    m_volume->close();
    m_manager->handleTimeout(target, u"!3_7", requestPath);
    EXPECT_TRUE(m_manager->hasTimeoutTask(requestPath));
    ASSERT_TRUE(m_volume->open());

    // Signed out, the request has no bucket to go to: it fails at once.
    TwLoginManagerTestAccess::reset();
    Listener c;
    TwFileInfo* version = m_target->getFileInfo(u"!3_2");
    TwFileInfo copy(*version);
    m_target->addGlobalFile(u"!3_3", copy);
    ASSERT_TRUE(m_manager->isEligibleForDifferentialUpload(*m_target, u"!3_3"));
    m_manager->startDifferentialUpload(*m_target, u"!3_3", &c);
    ASSERT_TRUE(test::waitFor([&] { return c.answers().size() == 1; }));
    EXPECT_EQ(c.answers(), std::vector<bool>{false});
    EXPECT_FALSE(m_manager->isActive(target, u"!3_3"));
    EXPECT_TRUE(m_manager->hasFailed(target, u"!3_3"));
}

}  // namespace
