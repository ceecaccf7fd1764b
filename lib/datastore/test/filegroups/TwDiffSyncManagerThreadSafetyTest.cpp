// Eligibility tests, starts and progress reports from eight threads while a differential upload
// runs through its states.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TwDiffSyncTestSupport.h"

using namespace diffsynctest;

namespace {

using DiffSyncManagerThreadSafety = DiffSyncCycle;

TEST_F(DiffSyncManagerThreadSafety, CallsFromManyThreadsDuringACycle) {
    const std::string oldContent = content(1024 * 1024 + 4096, 9);
    makeTarget(oldContent, edited(oldContent));
    Listener first, second;
    start(first, second);
    std::unique_ptr<TwDiffSyncRequest> r = waitForState(TwDiffSyncRequest::SIGNATURE_PENDING);
    ASSERT_NE(r, nullptr);
    const TwDsId requestPath = r->getPath();

    std::atomic<bool> done{false};
    // Each thread judges a copy of the target of its own.
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<TwDatastoreObject>> copies;
    for (int i = 0; i < 8; ++i) {
        listeners.push_back(std::make_unique<Listener>());
        copies.push_back(m_target->clone());
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto& group = dynamic_cast<TwFileGroup&>(*copies[i]);
            bool started = false;
            while (!done) {
                m_manager->isEligibleForDifferentialUpload(group, u"!3_2");
                if (!started)
                    started = m_manager->startDifferentialUpload(group, u"!3_2", listeners[i].get());
                m_manager->notifyFileTransferProgress(requestPath, i % 2 ? u"delta" : u"signature", i, 8);
                m_manager->isActive(group.getPath(), u"!3_2");
                std::this_thread::yield();
            }
        });
    }
    const std::string signature = m_dir.native("service.sig");
    ASSERT_EQ(run("rdiff signature '" + pool("tw/42/doc.!3_1") + "' '" + signature + "'"), "");
    attachSignature(*r, signature);
    r = waitForState(TwDiffSyncRequest::PATCH_PENDING);
    done = true;
    for (std::thread& t : threads)
        t.join();
    ASSERT_NE(r, nullptr);
    serviceSave(*r, TwDiffSyncRequest::COMPLETED);
    ASSERT_TRUE(test::waitFor([&] {
        for (auto& l : listeners)
            if (l->answers().size() != 1)
                return false;
        return first.answers().size() == 1 && second.answers().size() == 1;
    }));
    for (auto& l : listeners)
        EXPECT_EQ(l->answers(), std::vector<bool>{true});
    EXPECT_EQ(m_view->paths().size(), 1u);
}

}  // namespace
