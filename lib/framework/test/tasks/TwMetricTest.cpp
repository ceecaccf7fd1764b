#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwMetric.h"
#include "TwMetricAggregator.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwValue.h"

namespace {

// Collects "name=value" of every metric a walk reaches.
class Collector : public TwMetricVisitor {
public:
    void visit(TwMetric* metric) override {
        lines.push_back(toUtf8(metric->getPath().getText()) + "=" + std::to_string(metric->getValue()));
    }
    std::vector<std::string> lines;
};

// Every line of a walk, in walk order (other tests may have providers registered too).
std::vector<std::string> walk() {
    Collector c;
    TwMetricManager::instance().visitAll(c);
    return c.lines;
}

bool walkHas(const std::string& line) {
    auto lines = walk();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class FixedProvider : public TwMetricProvider {
public:
    explicit FixedProvider(std::vector<TwMetric*> metrics) : m_metrics(std::move(metrics)) { registerWithManager(); }
    ~FixedProvider() override { unregisterFromManager(); }
    std::vector<TwMetric*> getMetrics() override { return m_metrics; }

private:
    std::vector<TwMetric*> m_metrics;
};

TEST(TwMetric, GaugeNeverGoesBelowZero) {
    test::LogCapture capture("framework.metric", TW_LEVEL_ERROR);
    struct Case {
        uint64_t start, amount, result;
        bool logged;
    } cases[] = {{5, 5, 0, false}, {5, 6, 5, true}, {5, 0, 5, false}, {0, 1, 0, true}};
    for (const Case& c : cases) {
        TwGaugeMetric g(u"gauge:/g");
        g.set(c.start);
        size_t before = capture.lines().size();
        g.decr(c.amount);
        EXPECT_EQ(g.getValue(), c.result) << c.start << "-" << c.amount;
        EXPECT_EQ(capture.lines().size() > before, c.logged) << c.start << "-" << c.amount;
    }
    EXPECT_TRUE(capture.contains("TwGaugeMetric::decr - underflow detected for metric path=gauge:/g val=5"));

    TwCounterMetric counter(u"/connection//./closed/");
    EXPECT_EQ(counter.getPath(), u"/connection/closed");
    counter.set(UINT64_MAX);
    counter.add(1);
    EXPECT_EQ(counter.getValue(), 0u);
    TwMetric unnamed;
    EXPECT_TRUE(unnamed.getPath().isEmpty());
}

// Metrics are objects of the factory: built by type name, saved into and loaded from records.
TEST(TwMetric, FactoryTypesAndRecords) {
    struct Case {
        const char16_t* type;
        const char16_t* typePath;
    } cases[] = {{u"TwMetric", u"TwMetric"},
                 {u"TwCounterMetric", u"TwCounterMetric.TwMetric"},
                 {u"TwGaugeMetric", u"TwGaugeMetric.TwMetric"}};
    for (const Case& c : cases) {
        std::unique_ptr<TwObject> object;
        TwObjectManager::instance().createObject(object, c.type, false);
        ASSERT_NE(object, nullptr) << toUtf8(c.type);
        EXPECT_EQ(object->getObjectType().getTypePathText(), c.typePath);
        auto* metric = dynamic_cast<TwMetric*>(object.get());
        ASSERT_NE(metric, nullptr);
        EXPECT_TRUE(metric->getPath().isEmpty());  // unnamed until loaded or named
        EXPECT_EQ(metric->getValue(), 0u);
    }

    // A gauge saved and created again from its record keeps its type, name and value.
    TwGaugeMetric gauge(u"gauge:/uptime");
    gauge.set(7);
    TwRecord record;
    gauge.save(record);
    EXPECT_EQ(record.getObjectType().getTypeName(), u"TwGaugeMetric");
    TwValue stored;
    ASSERT_TRUE(record.findField("path").getValue(stored));
    EXPECT_EQ(stored.getType(), TwValue::TYPE_PATH);
    std::unique_ptr<TwObject> copy;
    TwObjectManager::instance().createObject(copy, record);
    auto* loaded = dynamic_cast<TwGaugeMetric*>(copy.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getPath(), u"gauge:/uptime");
    EXPECT_EQ(loaded->getValue(), 7u);

    // A record written by hand, the value stored as a signed integer, loads as well.
    TwRecord byHand;
    byHand.getOrAddField("path").setValue(TwValue(TwPath(u"/connection//closed")), 0);
    byHand.getOrAddField("value").setValue(TwValue(static_cast<long long>(12)), 0);
    TwCounterMetric counter;
    counter.load(byHand);
    EXPECT_EQ(counter.getPath(), u"/connection/closed");
    EXPECT_EQ(counter.getValue(), 12u);
}

TEST(TwMetric, ALoadThatFailsChangesNothing) {
    struct Case {
        const char* what;
        bool withPath;
        TwValue value;
        const char16_t* message;
    } cases[] = {
        {"no value", true, TwValue(), u"exchange of value failed with status 2"},
        {"text value", true, TwValue(u"7"), u"exchange of value failed with status 1"},
        {"no path", false, TwValue(static_cast<unsigned long long>(7)), u"exchange of path failed with status 2"},
    };
    for (const Case& c : cases) {
        TwRecord record;
        if (c.withPath)
            record.getOrAddField("path").setValue(TwValue(TwPath(u"/new")), 0);
        if (!c.value.isNull())
            record.getOrAddField("value").setValue(c.value, 0);
        TwCounterMetric metric(u"/old");
        metric.set(3);
        try {
            metric.load(record);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const TwRecordException& e) {
            EXPECT_EQ(e.getMessage(), c.message) << c.what;
        }
        EXPECT_EQ(metric.getPath(), u"/old") << c.what;
        EXPECT_EQ(metric.getValue(), 3u) << c.what;
    }
    // A path field of another value type is refused too.
    TwRecord record;
    record.getOrAddField("path").setValue(TwValue(u"/text"), 0);
    record.getOrAddField("value").setValue(TwValue(static_cast<unsigned long long>(1)), 0);
    TwCounterMetric metric(u"/old");
    EXPECT_THROW(metric.load(record), TwRecordException);
    EXPECT_EQ(metric.getPath(), u"/old");
}

TEST(TwMetricManager, WalksProvidersInRegistrationOrder) {
    TwCounterMetric a(u"/test/walk/a"), b(u"/test/walk/b"), c(u"/test/walk/c");
    auto first = std::make_unique<FixedProvider>(std::vector<TwMetric*>{&b, &a});
    FixedProvider empty({});
    FixedProvider second({&c});
    a.add(1);
    std::vector<std::string> mine;
    for (const auto& l : walk())
        if (l.rfind("/test/walk/", 0) == 0)
            mine.push_back(l);
    EXPECT_EQ(mine, (std::vector<std::string>{"/test/walk/b=0", "/test/walk/a=1", "/test/walk/c=0"}));
    first.reset();
    EXPECT_FALSE(walkHas("/test/walk/a=1"));
    EXPECT_TRUE(walkHas("/test/walk/c=0"));
}

TEST(TwUptimeMetricProvider, CountsWholeSecondsSinceCreation) {
    int64_t now = 1700000000;
    TwUptimeMetricProvider uptime([&] { return now; });
    auto metrics = uptime.getMetrics();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0]->getPath(), u"gauge:/uptime");
    EXPECT_EQ(metrics[0]->getValue(), 0u);
    now += 42;
    EXPECT_EQ(uptime.getMetrics()[0]->getValue(), 42u);
}

TEST(TwMetricAggregator, CountersRollUpToTheBase) {
    TwMetricAggregator agg;
    agg.incrementCounter(u"/volume/12/open_query", 2, u"/volume");
    agg.incrementCounter(u"/volume/12/close_query", 1, u"/volume");
    std::vector<std::string> lines;
    for (TwMetric* m : agg.getMetrics())
        lines.push_back(toUtf8(m->getPath().getText()) + "=" + std::to_string(m->getValue()));
    // Creation order: the leaf first, then its parents upwards; the base is never counted.
    EXPECT_EQ(lines, (std::vector<std::string>{"/volume/12/open_query=2", "/volume/12=3", "/volume/12/close_query=1"}));
    // A path equal to its base changes nothing; a path outside it stops at the root.
    agg.incrementCounter(u"/volume", 1, u"/volume");
    agg.incrementCounter(u"/other/x", 1, u"/volume");
    lines.clear();
    for (TwMetric* m : agg.getMetrics())
        lines.push_back(toUtf8(m->getPath().getText()));
    EXPECT_EQ(lines, (std::vector<std::string>{"/volume/12/open_query", "/volume/12", "/volume/12/close_query", "/other/x",
                                               "/other"}));
}

TEST(TwMetricAggregator, GaugesCarryThePrefixAndResistUnderflow) {
    test::LogCapture capture("framework.metric", TW_LEVEL_ERROR);
    TwMetricAggregator agg;
    agg.incrementGauge(u"/a/b", 3, u"/a");
    agg.decrementGauge(u"/a/b", 5, u"/a");
    auto metrics = agg.getMetrics();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0]->getPath(), u"gauge:/a/b");
    EXPECT_EQ(metrics[0]->getValue(), 3u);
    EXPECT_TRUE(capture.contains("underflow detected for metric path=gauge:/a/b val=3"));
    agg.decrementGauge(u"/a/b", 3, u"/a");
    EXPECT_EQ(metrics[0]->getValue(), 0u);
    EXPECT_TRUE(walkHas("gauge:/a/b=0"));
}

TEST(TwNetworkMetricAggregator, RecordsBytesByDirectionAndName) {
    TwNetworkMetricAggregator net;
    net.recordBytes(true, u"x", 100);
    net.recordBytes(false, u"x", 7);
    net.recordBytes(true, u"y", 1);
    EXPECT_TRUE(walkHas("/network/bytes/received/x=100"));
    EXPECT_TRUE(walkHas("/network/bytes/received=101"));
    EXPECT_TRUE(walkHas("/network/bytes/sent/x=7"));
    EXPECT_TRUE(walkHas("/network/bytes/sent=7"));
}

TEST(TwVolumeMetricAggregator, OperationPaths) {
    using R = TwVolumeMetricAggregator::OperationRecord;
    struct Case {
        R record;
        const char16_t* path;
    } cases[] = {
        {{12, 0, 0, u"A", u""}, u"/volume/12/open_query/agent/A"},
        {{12, 42, 0, u"A", u""}, u"/volume/12/agent/A"},
        {{7, 2, 250, u"A", u""}, u"/volume/7/execute_query/ms_log10/2/agent/A"},
        {{7, 2, 9, u"A", u""}, u"/volume/7/execute_query/ms_log10/0/agent/A"},
        {{7, 3, 0, u"x/y", u"a downloader_initial VUroruvaru"}, u"/volume/7/get_object/query/downloader_initial/agent/x/y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TwVolumeMetricAggregator::operationPath(c.record), c.path);

    struct ClassCase {
        const char16_t* query;
        const char16_t* cls;
    } classes[] = {
        {u"VUroruvaru getFolders 2", u"VUroruvaru_getFolders2"},
        {u"VUroruvaru getFolders", u"VUroruvaru_getFolders"},
        {u"VUroruvaru getChildFolders", u"VUroruvaru_getChildFolders"},
        {u"VUroruvaru getFolder", u"VUroruvaru_getFolder"},
        {u"VUroruvaru list", u"VUroruvaru_others"},
        {u"plain", u"others"},
        {u"the downloader", u"downloader"},
        {u"downloader_initial", u"downloader_initial"},
    };
    for (const ClassCase& c : classes)
        EXPECT_EQ(TwVolumeMetricAggregator::queryClass(c.query), c.cls) << toUtf8(c.query);

    TwVolumeMetricAggregator vol;
    R open{12, 0, 0, u"A", u""};
    vol.recordOperation(open);
    vol.recordOperation(open);
    vol.recordOperation(R{12, 1, 0, u"A", u""});
    for (const char* line : {"/volume/12/open_query/agent/A=2", "/volume/12/open_query/agent=2", "/volume/12/open_query=2",
                             "/volume/12/close_query/agent/A=1", "/volume/12=3"})
        EXPECT_TRUE(walkHas(line)) << line;
}

TEST(TwMetricThreadSafety, WalksWhileMetricsAndProvidersAreCreated) {
    TwMetricAggregator agg;
    std::atomic<bool> stop{false};
    std::thread recorder([&] {
        for (int i = 0; i < 2000; ++i)
            agg.incrementCounter(u"/test/race/" + fromUtf8(std::to_string(i % 300)), 1, u"/test");
        stop = true;
    });
    std::thread churn([&] {
        while (!stop) {
            TwNetworkMetricAggregator transient;
            transient.recordBytes(true, u"t", 1);
        }
    });
    while (!stop)
        walk();
    recorder.join();
    churn.join();
    EXPECT_TRUE(walkHas("/test/race=2000"));
}

}  // namespace
