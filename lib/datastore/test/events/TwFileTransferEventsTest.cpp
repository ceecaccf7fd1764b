#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "TwFileNotification.h"
#include "TwFileTransferEvents.h"

namespace {

TEST(TwFileTransferStatusEvent, ConstructorsLeaveWhatTheyAreNotGiven) {
    const TwDsId group(u"/tw/12/group");
    const TwFileTransferStatusEvent shortForm(group, u"key1", TwFileTransferStatusEvent::DOWNLOAD);
    EXPECT_EQ(shortForm.type, u"file_upload_status");
    EXPECT_EQ(shortForm.dsId, group);
    EXPECT_EQ(shortForm.name, u"key1");
    EXPECT_EQ(shortForm.status, 1u);
    EXPECT_EQ(shortForm.bytesCurrent, 0);
    EXPECT_EQ(shortForm.bytesTotal, 0);
    EXPECT_TRUE(shortForm.precedingDsId.isEmpty());
    EXPECT_FALSE(shortForm.queueFlag);
    EXPECT_TRUE(shortForm.versionId.empty());
    EXPECT_FALSE(shortForm.hashMatch);

    const TwFileTransferStatusEvent full(group, u"key1", TwFileTransferStatusEvent::UPLOAD_INFO, 5, 10,
                                         TwDsId(u"/tw/12/before/key0"), true, u"v3");
    EXPECT_EQ(full.bytesCurrent, 5);
    EXPECT_EQ(full.bytesTotal, 10);
    EXPECT_EQ(full.precedingDsId.getText(), u"/tw/12/before/key0");
    EXPECT_TRUE(full.queueFlag);
    EXPECT_EQ(full.versionId, u"v3");
    EXPECT_FALSE(full.hashMatch);

    const TwFileTransferStatusEvent none;
    EXPECT_EQ(none.type, u"file_upload_status");
    EXPECT_TRUE(none.dsId.isEmpty());

    const TwFileUploadFailedEvent failed(group, u"/home/u/a.txt");
    EXPECT_EQ(failed.type, u"file_upload_failed");
    EXPECT_EQ(failed.dsId, group);
    EXPECT_EQ(failed.path, u"/home/u/a.txt");
    EXPECT_EQ(TwFileUploadFailedEvent().type, u"file_upload_failed");
}

// A listener of the desktop's kind: picks transfer events by class, keys them by the version's
// path and keeps copies after the manager has destroyed the posted event.
class TransferListener : public TwPlatformEventListener {
public:
    void handleEvent(const TwPlatformEvent* event, int32_t priority) override {
        if (auto* status = dynamic_cast<const TwFileTransferStatusEvent*>(event)) {
            TwDsId key = status->dsId;
            key.append(TwPath(status->name));
            transfers[key.getText()] = *status;
            priorities.push_back(priority);
        } else if (auto* failed = dynamic_cast<const TwFileUploadFailedEvent*>(event)) {
            failures.push_back(*failed);
        }
    }
    std::map<TwString, TwFileTransferStatusEvent> transfers;
    std::vector<TwFileUploadFailedEvent> failures;
    std::vector<int32_t> priorities;
};

TEST(TwFileTransferStatusEvent, ListenersKeepCopiesKeyedByVersionPath) {
    TwPlatformEventManager manager;
    TransferListener listener;
    manager.addListener(&listener);
    const TwDsId group(u"/tw/12/group");
    manager.postEvent(std::make_unique<TwFileTransferStatusEvent>(group, u"k1", TwFileTransferStatusEvent::UPLOAD, 1, 4), 2);
    manager.postEvent(std::make_unique<TwFileTransferStatusEvent>(group, u"k1", TwFileTransferStatusEvent::UPLOAD, 3, 4), 2);
    manager.postEvent(std::make_unique<TwFileUploadFailedEvent>(group, u"/home/u/a"), 2);
    manager.postEvent(std::make_unique<TwSyncEvent>(), 0);
    manager.removeListener(&listener);

    ASSERT_EQ(listener.transfers.size(), 1u);
    const TwFileTransferStatusEvent& last = listener.transfers.at(u"/tw/12/group/k1");
    EXPECT_EQ(last.bytesCurrent, 3);
    EXPECT_EQ(last.dsId, group);
    ASSERT_EQ(listener.failures.size(), 1u);
    EXPECT_EQ(listener.failures[0].path, u"/home/u/a");
    EXPECT_EQ(listener.priorities, (std::vector<int32_t>{2, 2}));
}

}  // namespace
