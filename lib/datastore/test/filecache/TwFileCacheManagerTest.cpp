// File references: a local copy outside the caches is handed to the listener on its own task
// group; a version that is neither here nor on the server, or that cannot be read, is refused.
#include <gtest/gtest.h>

#include <atomic>

#include "TestSupport.h"
#include "TwDatastoreSession.h"
#include "TwFileCacheManager.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwSessionTestSupport.h"
#include "TwTaskGroup.h"
#include "TwTestSupport.h"

namespace {

class RefListener : public TwFileRefListener {
public:
    explicit RefListener(TwDatastoreSession* session) : TwFileRefListener(session) {}
    void handleReference(std::unique_ptr<TwFileRef> reference) override {
        storageKey = reference->getStorageKey();
        onOwnGroup = getTaskGroup()->isCallerInTask();
        told = true;
    }
    TwString storageKey;
    std::atomic<bool> told{false};
    bool onOwnGroup = false;
};

TEST(TwFileCacheManager, ReferencesToLocalCopiesOutsideTheCaches) {
    TwThreadTaskManager::instance()->start();
    auto volume = sessiontest::memVolume(3);
    ASSERT_TRUE(volume->open());
    TwDatastoreSession session(volume.get(), TwThreadTaskManager::instance());
    session.open(sessiontest::superToken());
    TwFileGroup group;
    group.setPath(TwDsId(u"/tw/5/doc"));
    TwFileInfo local;
    local.setHaveLocalCopy(true);
    local.setStorageKey(u"file:///srv/store/tw/5/doc.!3_1");
    group.addGlobalFile(u"!3_1", local);
    TwFileInfo elsewhere;  // neither here nor on the server
    elsewhere.setPreviousKey(u"!3_1");  // one line of versions: the server volume refuses two heads
    group.addGlobalFile(u"!3_2", elsewhere);
    ASSERT_EQ(0, session.saveObject(group, 0));

    TwFileCacheManager cache(&session);
    RefListener listener(&session);
    EXPECT_TRUE(cache.getFileReference(TwDsId(u"/tw/5/doc"), u"!3_1", &listener, u"Cache None", 1789569705u, true,
                                       nullptr, true));
    ASSERT_TRUE(test::waitFor([&] { return listener.told.load(); }));
    EXPECT_EQ(listener.storageKey, u"file:///srv/store/tw/5/doc.!3_1");
    EXPECT_TRUE(listener.onOwnGroup);

    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    EXPECT_FALSE(cache.getFileReference(TwDsId(u"/tw/5/doc"), u"!3_2", &listener, u"Cache None", 1u, false, nullptr,
                                        true));
    EXPECT_TRUE(sessiontest::logged(log, "getFileReference: can't download file because it is not on the server /tw/5/doc:!3_2"));
    EXPECT_FALSE(cache.getFileReference(TwDsId(u"/tw/5/none"), u"!3_1", &listener, u"Cache None", 1u, false, nullptr,
                                        true));
    EXPECT_TRUE(log.hasErrorLine("TwFileCacheManager.cpp", "getFileReference: info lookup failed for /tw/5/none:!3_1"));
    listener.stop();
}

}  // namespace
