// The relay server with fairness on, over TLS on 127.0.0.1 against its server volume: a quiet
// channel's "GetObject" latency while another channel floods the server with 10,000 of them,
// beside the same quiet gets with nothing else queued, both in every iteration. The quiet
// channel sends one request at a time and waits for its answer; the clients are the relay
// tests' scripted clients.
// Target: ratio (median latency under the flood over the median without it) <= 3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "TwRelayMessages.h"
#include "TwRelayTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kFlood = 10000;
const int kQuietRequests = 200;

// The relay tests' endpoint, set up and torn down by the benchmark itself.
class Endpoint : public relaytest::RelayEndpoint {
public:
    void TestBody() override {}
    void setUp() { SetUp(); }
    void tearDown() { TearDown(); }
    relaytest::ScriptedClient& client(const char16_t* user) { return open(user); }
    TwLocalVolume& serverVolume() { return *volume; }
};

TwAuthToken ann() { return TwAuthToken(kTwServiceLoginDomain, u"", relaytest::USER_A, 0, u"127.0.0.1", u"bench"); }

// The median latency in microseconds of the client's gets, one at a time.
double quietMedian(relaytest::ScriptedClient& quiet) {
    std::vector<double> samples;
    for (int i = 0; i < kQuietRequests; ++i) {
        TwPathMsg get(TwPath(u"/tw/5/doc"), ann(), 0, 0, 5);
        const Clock::time_point start = Clock::now();
        const uint32_t id = quiet.send(u"GetObject", get);
        quiet.log->waitFor(id, 1, std::chrono::seconds(60));
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void BM_RelayServerQuietChannelUnderFlood(benchmark::State& state) {
    Endpoint endpoint;
    endpoint.setUp();
    test::configureFrom(*TwVolumeRelayServerConfig::instance(),
                        u"<config><volume_relay_server fairnessEnabled=\"true\"/>"
                        u"<volume_manager><local_volume id=\"5\"/></volume_manager></config>",
                        false);
    TwRecord doc;
    doc.setObjectType(TwObjectType(u"TwDatastoreObject"), true);
    doc.set("p", TwPath(u"/tw/5/doc"), 128);
    endpoint.serverVolume().saveRecord(ann(), doc, 0);
    relaytest::ScriptedClient& quiet = endpoint.client(u"ann");
    relaytest::ScriptedClient& flood = endpoint.client(u"ann");
    double quietTotal = 0;
    double floodTotal = 0;
    size_t floodReplies = flood.log->count(0);
    for (auto _ : state) {
        quietTotal += quietMedian(quiet);
        std::thread flooder([&] {
            for (int i = 0; i < kFlood; ++i) {
                TwPathMsg get(TwPath(u"/tw/5/doc"), ann(), 0, 0, 5);
                flood.send(u"GetObject", get);
            }
        });
        // The flood is under way before the quiet channel measures again.
        flood.log->waitFor(0, floodReplies + 100, std::chrono::seconds(60));
        floodTotal += quietMedian(quiet);
        flooder.join();
        floodReplies += kFlood;
        flood.log->waitFor(0, floodReplies, std::chrono::seconds(120));
    }
    test::configureFrom(*TwVolumeRelayServerConfig::instance(),
                        u"<config><volume_relay_server fairnessEnabled=\"false\"/></config>", false);
    endpoint.tearDown();
    state.counters["quiet_us"] = benchmark::Counter(quietTotal / state.iterations());
    state.counters["flood_us"] = benchmark::Counter(floodTotal / state.iterations());
    state.counters["ratio"] = benchmark::Counter(floodTotal / quietTotal);
}
BENCHMARK(BM_RelayServerQuietChannelUnderFlood)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
