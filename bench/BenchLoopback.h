#pragma once
// The network fixture of the tests, run by hand in a benchmark (TLS and plain listeners on
// 127.0.0.1 with the handshake server and its users), and the project's relay server behind it
// in front of a server volume, reached through a remote volume.
#include <cstdint>
#include <memory>

#include "TwNetTestSupport.h"
#include "TwPath.h"
#include "TwRemoteVolume.h"
#include "TwServerAddress.h"
#include "TwString.h"
#include "TwTask.h"
#include "TwVolumeManager.h"
#include "TwVolumeRelayClient.h"
#include "TwVolumeRelayServer.h"

class BenchLoopback : public nettest::NetFixture {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }
    using NetFixture::m_directory;
    using NetFixture::tlsEndpoint;
};

// The server volume mounted at "/" of the volume manager behind the relay server, and a remote
// volume with the same volume id whose relay client logs in over TLS as the user (password
// "pw"). The server volume outlives it.
struct BenchRelay {
    BenchRelay(TwVolume& server, const TwString& user, uint32_t userId, int32_t volumeId) {
        net.up();
        TwThreadTaskManager::instance()->start();
        nettest::TestUser account;
        account.name = user;
        account.password = u"pw";
        account.id = userId;
        net.m_directory->add(account);
        TwVolumeManager::instance().mount(TwPath(u"/"), &server);
        TwVolumeRelayServerConfig::instance()->setVolumeId(static_cast<uint32_t>(volumeId));
        remote = std::make_unique<TwRemoteVolume>(1);
        remote->setServerAddress(TwServerAddress(u"localhost", net.tlsEndpoint().getPort(), true));
        remote->setVolumeId(volumeId);
        login = std::make_unique<nettest::TestLoginHandler>(user, u"pw");
        remote->getRelayClientAt(0)->setLoginHandler(login.get());
        remote->connect(false, false, 0, nullptr);
    }
    ~BenchRelay() {
        remote->closeChannels(true);
        remote.reset();
        net.down();
        TwThreadTaskManager::instance()->stop();
        TwVolumeRelayServerConfig::instance()->setVolumeId(0);
        TwVolumeManager::instance().stop();
    }
    BenchLoopback net;
    std::unique_ptr<TwRemoteVolume> remote;
    std::unique_ptr<nettest::TestLoginHandler> login;
};
