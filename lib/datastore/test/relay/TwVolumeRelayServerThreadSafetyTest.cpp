// Many relay channels opened, used and dropped from several threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "TwQuery.h"
#include "TwRelayMessages.h"
#include "TwRelayTestSupport.h"

using namespace relaytest;

namespace {

class VolumeRelayServerThreadSafety : public RelayEndpoint {};

TEST_F(VolumeRelayServerThreadSafety, ChannelsComeAndGoWhileTheyAreServed) {
    TwRecord doc;
    doc.setObjectType(TwObjectType(u"TwDatastoreObject"), true);
    doc.set("p", TwPath(u"/tw/5/doc"), 128);
    TwAuthToken ann(kTwServiceLoginDomain, u"", USER_A, 0, u"127.0.0.1", u"test");
    ASSERT_EQ(volume->saveRecord(ann, doc, 0), 0);
    nettest::TestLoginHandler login(u"ann", u"pw");

    std::vector<std::unique_ptr<ScriptedClient>> clients(100);
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < 100; i += 4) {
                auto client = std::make_unique<ScriptedClient>(u"TwVolumeRelayServer");
                client->setLoginHandler(&login);
                client->setInitiator(true);
                client->connect(tlsEndpoint(), false, true, 0);
                TwPathMsg get(TwPath(u"/tw/5/doc"), ann, 0, 0, 0);
                client->send(u"GetObject", get);
                auto query = std::make_unique<TwQuery>();
                query->setPath(TwPath(u"/tw/5"));
                TwQueryMsg open(std::move(query), ann, 0);
                client->send(u"OpenQuery", open, u"QueryResult");
                // Every other channel goes while its requests may still be running.
                if (i % 2 == 0) {
                    client->closeChannel(nullptr, false);
                } else if (client->log->waitFor(1, 1)) {
                    ++answered;
                }
                clients[i] = std::move(client);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_GT(answered.load(), 0);
    for (auto& client : clients)
        client->closeChannel(nullptr, false);
    for (auto& client : clients)
        EXPECT_EQ(client->getState(), TwMessageChannel::CHANSTATE_CLOSED);
    clients.clear();
}

}  // namespace
