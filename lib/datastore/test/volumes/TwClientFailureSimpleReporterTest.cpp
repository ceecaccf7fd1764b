// The simple failure reporter: it learns the workspace (and so the user) from the repository,
// before or after it registered, and saves each failure object stamped with them.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "TwClientFailureReport.h"
#include "TwClientFailureSimpleReporter.h"
#include "TwSessionTestSupport.h"
#include "TwWorkspaceIdRepository.h"

namespace {

TEST(TwClientFailureSimpleReporter, TakesTheUserFromTheWorkspaceAndStampsEachSave) {
    TwThreadTaskManager::instance()->start();
    const TwPath workspace(u"/tw/42/workspace_7", u'/');
    {
        // Registered before the id is known: told when it becomes known.
        TwWorkspaceIdRepository repository;
        TwClientFailureSimpleReporter early(u"early", &repository);
        early.start();
        EXPECT_EQ(early.getUserId(), -1);
        repository.setWorkspaceId(workspace);
        EXPECT_TRUE(test::waitFor([&] { return early.getUserId() == 42; }));
        // Registered afterwards: told at once.
        TwClientFailureSimpleReporter late(u"late", &repository);
        late.start();
        EXPECT_EQ(late.getUserId(), 42);
        EXPECT_EQ(late.getWorkspaceId(), workspace);
    }

    sessiontest::Volumes volumes;
    TwDatastoreSession session(volumes.manager, TwThreadTaskManager::instance());
    session.open(sessiontest::superToken());
    TwWorkspaceIdRepository repository;
    repository.setWorkspaceId(workspace);
    TwClientFailureSimpleReporter reporter(u"SyncDownloadReporter", &repository);
    reporter.start();
    twtest::MessageCapture log("datastore.client_failure_reporter", TW_LEVEL_DEBUG2);
    TwClientSyncDownloadFailure failure;
    EXPECT_EQ(reporter.saveFailureObject(session, failure), 0);
    EXPECT_EQ(failure.getWorkspace(), workspace);
    EXPECT_EQ(failure.getUser(), 42u);
    EXPECT_EQ(failure.getPath(), TwDsIdManager::instance().getWorkingDsId(42));
    EXPECT_TRUE(test::waitFor([&] { return sessiontest::logged(log, "SyncDownloadReporter - Saved failure object. dsid = /tw/42/"); }));
    session.close();
    TwThreadTaskManager::instance()->stop();
}

}  // namespace
