// The failure reporters: a reporter starts once and waits for the user before it reports; the
// file transfer reporter weighs failures by status within its criteria's spans and sends one
// report per crossed threshold; successes and obsolete versions forget the counts.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "TwClientFailureReport.h"
#include "TwClientFileTransferFailureReporter.h"
#include "TwConfig.h"
#include "TwSessionTestSupport.h"
#include "TwWorkspaceIdRepository.h"

namespace {

// Keeps what it is asked to save.
class RecordingSaver : public TwClientFailureReportSaverInterface {
public:
    void start(TwDatastoreSession*, const TwPath&, uint32_t) override {}
    void saveObject(TwClientFailureReportObject& report, TwClientFailureReportSaverListener*,
                    const TwString& tag) override {
        auto& r = dynamic_cast<TwClientFileTransferFailureReportObject&>(report);
        std::lock_guard<std::mutex> g(lock);
        spans.push_back(r.getTimeSpan());
        tags.push_back(toUtf8(tag));
        failures.push_back(r.getFailures());
    }
    std::mutex lock;
    std::vector<int64_t> spans;
    std::vector<std::string> tags;
    std::vector<TwClientFileTransferFailureReportObject::Failures> failures;
};

class Summary : public TwClientFailureSummaryReporterInterface {
public:
    void addFailure(const TwString& description, int64_t) override { notices.push_back(toUtf8(description)); }
    std::vector<std::string> notices;
};

const char16_t* const kConfig =
    u"<config><client_file_transfer_failure_report>"
    u"<status_weights><status_weight status=\"4\" weight=\"2\"/><status_weight status=\"3\" weight=\"1\"/>"
    u"<status_weight weight=\"9\"/></status_weights>"
    u"<criteria><criterion time_span=\"3600\" threshold_weight=\"50\"/>"
    u"<criterion time_span=\"0\" threshold_weight=\"5\"/>"
    u"<criterion time_span=\"86400\" threshold_weight=\"52\"/></criteria>"
    u"<total_number_of_failures max=\"40\" report_summary=\"true\"/>"
    u"</client_file_transfer_failure_report></config>";

// Hands the root to the reporter as its configurator does.
struct Configured : TwConfigListener {
    explicit Configured(TwClientFileTransferFailureReporter& r) : TwConfigListener(u"test", false), reporter(r) {}
    void configure(TwConfigElement* root) override { reporter.configure(root); }
    TwClientFileTransferFailureReporter& reporter;
};

TEST(TwClientFailureReporter, StartsOnceAndWaitsForTheUser) {
    TwWorkspaceIdRepository repository;
    TwClientFileTransferFailureReporter reporter(u"download", &repository);
    auto saver = std::make_shared<TwClientFailureReportSaver>();
    reporter.setSaver(saver);
    EXPECT_FALSE(reporter.start());
    EXPECT_TRUE(reporter.start());  // already started: nothing happens
    EXPECT_TRUE(reporter.isStarted());
    repository.setWorkspaceId(TwPath(u"/tw/1/ws", u'/'));
    // No user is logged in: the saver stays unstarted and drops reports with a log line.
    EXPECT_FALSE(saver->isStarted());
    twtest::MessageCapture log("datastore.client_failure_reporter", TW_LEVEL_INFO);
    TwClientFileTransferFailureReportObject report;
    saver->saveObject(report, &reporter, u"tag");
    EXPECT_TRUE(sessiontest::logged(log, "Ignored saveObject before saver start. tag"));
    reporter.stop();
    EXPECT_FALSE(reporter.isStarted());
}

TEST(TwClientFailureReporter, FailuresAreWeighedAgainstEachCriterion) {
    TwWorkspaceIdRepository repository;
    TwClientFileTransferFailureReporter reporter(u"download", &repository);
    auto saver = std::make_shared<RecordingSaver>();
    auto summary = std::make_shared<Summary>();
    reporter.setSaver(saver);
    reporter.setSummaryReporter(summary);
    // Before any configuration failures leave no trace.
    const TwDsId file(u"/tw/3/doc");
    reporter.notifyTransferFailure(file, u"!3_1", 4, 1000);
    EXPECT_EQ(reporter.getFailureCount(file, u"!3_1"), 0u);

    twtest::MessageCapture log("datastore.client_failure_reporter", TW_LEVEL_DEBUG3);
    Configured configured(reporter);
    TwConfigManager config;
    config.loadString(kConfig, &configured, false, false, TwConfigManager::LOCAL);
    EXPECT_TRUE(sessiontest::logged(log, "time span and threshold can't be zero. 0 5"));
    EXPECT_TRUE(sessiontest::logged(log, "Ill-formed client file transfer report status weight config."));

    const int64_t t0 = TwTimeValue::now().toMillis();
    reporter.notifyTransferFailure(file, u"!3_1", 8, t0);  // no weight: not recorded
    EXPECT_EQ(reporter.getFailureCount(file, u"!3_1"), 0u);
    for (int i = 0; i < 25; ++i)
        reporter.notifyTransferFailure(file, u"!3_1", 4, t0 + i);
    ASSERT_EQ(saver->spans.size(), 1u);  // 50 reached: the hour's criterion
    EXPECT_EQ(saver->spans[0], 3600000);
    EXPECT_EQ(saver->tags[0], "/tw/3/doc::!3_1");
    ASSERT_EQ(saver->failures[0].size(), 1u);
    EXPECT_EQ(saver->failures[0][0].getCount(), 25u);
    reporter.notifyTransferFailure(file, u"!3_1", 4, t0 + 30);  // 52 within the day
    ASSERT_EQ(saver->spans.size(), 2u);
    EXPECT_EQ(saver->spans[1], 86400000);

    reporter.notifyTransferSuccess(file, u"!3_1");
    EXPECT_EQ(reporter.getFailureCount(file, u"!3_1"), 0u);
    reporter.notifyTransferFailure(file, u"!3_2", 3, t0);
    reporter.notifyVersionObsolete(file, u"!3_2");
    EXPECT_EQ(reporter.getFailureCount(file, u"!3_2"), 0u);

    // The occurrence that reaches the total maximum empties the tables with a summary notice.
    for (int i = 0; i < 40; ++i)
        reporter.notifyTransferFailure(TwDsId(u"/tw/3/f" + fromUtf8(std::to_string(i))), u"!3_1", 3, t0);
    ASSERT_EQ(summary->notices.size(), 1u);
    EXPECT_EQ(summary->notices[0], "exceeded total max number of failures 40 download");
    EXPECT_EQ(reporter.getFailureCount(TwDsId(u"/tw/3/f0"), u"!3_1"), 0u);
}

}  // namespace
