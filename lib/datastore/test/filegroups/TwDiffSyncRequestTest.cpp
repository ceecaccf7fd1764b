// The differential-upload request record: its states, its stored fields and its delta version.
#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "TwDiffSyncRequest.h"
#include "TwLocalStorageTestSupport.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"

namespace {

TEST(TwDiffSyncRequest, StatesAndStoredFields) {
    TwDiffSyncRequest blank;
    EXPECT_EQ(blank.getState(), TwDiffSyncRequest::UNINITIALIZED);
    TwDiffSyncRequest request(TwDsId(u"/tw/5/doc"), u"!3_7");
    EXPECT_EQ(request.getState(), TwDiffSyncRequest::SIGNATURE_PENDING);
    EXPECT_FALSE(request.getHaveLocalTarget());
    for (uint32_t state : {3u, 5u, 99u, UINT32_MAX, 0u}) {
        request.setState(state);
        EXPECT_EQ(request.getState(), state) << "stored as it is";
    }

    request.setPath(TwDsId(u"/tw/5/dsr"));
    request.setState(TwDiffSyncRequest::DELTA_PENDING);
    request.setHaveLocalTarget(true);
    const TwRecord record = *request.getRecord(true);
    EXPECT_EQ(record.findField("have_local_target").flags(), 1) << "client-local";
    EXPECT_EQ(record.findField("target").flags(), 0) << "synced";
    std::unique_ptr<TwObject> loaded;
    TwObjectManager::instance().createObject(loaded, u"TwDiffSyncRequest", false);
    ASSERT_NE(dynamic_cast<TwDiffSyncRequest*>(loaded.get()), nullptr);
    loaded->load(record);
    auto* copy = static_cast<TwDiffSyncRequest*>(loaded.get());
    EXPECT_EQ(copy->getState(), 2u);
    EXPECT_TRUE(copy->getHaveLocalTarget());
    EXPECT_EQ(copy->getTarget().getText(), u"/tw/5/doc");
    EXPECT_EQ(copy->getTargetKey(), u"!3_7");
    EXPECT_EQ(toUtf8(copy->getObjectType().getTypePathText()), "TwDiffSyncRequest.TwFileGroup.TwDatastoreObject");
}

std::unique_ptr<TwObject> loadRequest(const TwRecord& record) {
    std::unique_ptr<TwObject> loaded;
    TwObjectManager::instance().createObject(loaded, u"TwDiffSyncRequest", false);
    loaded->load(record);
    return loaded;
}

TEST(TwDiffSyncRequest, ANewRequestReadsBackPendingAndRequiresItsSyncedFields) {
    TwDiffSyncRequest request(TwDsId(u"/tw/5/doc"), u"!3_7");
    request.setPath(TwDsId(u"/tw/5/dsr"));
    const TwRecord record = *request.getRecord(true);
    const std::unique_ptr<TwObject> loaded = loadRequest(record);
    auto* copy = static_cast<TwDiffSyncRequest*>(loaded.get());
    EXPECT_EQ(copy->getState(), 1u);
    EXPECT_FALSE(copy->getHaveLocalTarget());

    for (const char* required : {"state", "target", "target_key"}) {
        SCOPED_TRACE(required);
        EXPECT_THROW(loadRequest(typestest::without(record, required)), TwRecordException);
    }
}

TEST(TwDiffSyncRequest, SignatureAndDeltaVersions) {
    twtest::LocalStorageScope storage;
    ScratchDir dir;
    dir.write("delta", "abcdef");
    dir.write("other", "xy");

    TwDiffSyncRequest request(TwDsId(u"/tw/5/doc"), u"!3_7");
    EXPECT_EQ(request.getSignatureInfo(), nullptr);
    TwFileInfo signature;
    request.addGlobalFile(u"signature", signature);
    EXPECT_NE(request.getSignatureInfo(), nullptr);

    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
    EXPECT_FALSE(request.addDelta(u"file://" + fromUtf8(dir.native("missing"))));
    EXPECT_TRUE(log.hasErrorLine("TwDiffSyncRequest.cpp", "error linking to new file at file://" + dir.native("missing")));
    EXPECT_EQ(request.getDeltaInfo(), nullptr);
    EXPECT_EQ(request.getGlobalMap().count(u"delta") + request.getLocalMap().count(u"delta"), 0u);

    ASSERT_TRUE(request.addDelta(u"file://" + fromUtf8(dir.native("delta"))));
    TwFileInfo* delta = request.getDeltaInfo();
    ASSERT_NE(delta, nullptr);
    EXPECT_EQ(request.getGlobalMap().count(u"delta"), 1u);
    EXPECT_EQ(delta->getStorageClass(), u"basic-file");
    EXPECT_EQ(delta->getMediaType().getType(), "application");
    EXPECT_EQ(delta->getMediaType().getSubtype(), "octet-stream");
    EXPECT_EQ(delta->getTotalSize(), 6);
    EXPECT_EQ(delta->getUploadPriority(), 2147483647u);

    // A second delta would replace the first unnoticed: it is refused and the first stays.
    EXPECT_FALSE(request.addDelta(u"file://" + fromUtf8(dir.native("other"))));
    EXPECT_EQ(request.getDeltaInfo()->getTotalSize(), 6);

    ASSERT_TRUE(request.addVersionFromFile(u"file://" + fromUtf8(dir.native("other")), u"c", u"scratch", false));
    EXPECT_EQ(request.getLocalMap().count(u"scratch"), 1u);
    EXPECT_EQ(request.getGlobalMap().count(u"scratch"), 0u);
    ASSERT_NE(request.getFileInfo(u"scratch"), nullptr);
    EXPECT_EQ(request.getFileInfo(u"scratch")->getTotalSize(), 2);
    EXPECT_NE(request.getFileInfo(u"scratch")->getUploadPriority(), 2147483647u);
}

}  // namespace
