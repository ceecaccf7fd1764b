#pragma once
// An endpoint of the project on 127.0.0.1 for the relay's tests: the handshake server over TLS
// with the users A (id 5, bucket 5), B (6) and the super-user S (7), a server-mode SQLite volume
// with id 5 mounted at "/" of the process's volume manager, and the serving channels that peers
// open by type name. Scripted clients open a channel of a given type as one of the users and
// keep every reply body they receive.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwAuthManager.h"
#include "TwConnectionManager.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeWriteTestSupport.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"
#include "TwProtoChannel.h"
#include "TwVolumeManager.h"
#include "TwVolumeRelayServer.h"

namespace relaytest {

enum : uint32_t { USER_A = 5, USER_B = 6, USER_S = 7 };

// A message that a scripted client received: its header and body.
struct Reply {
    TwString type;
    uint32_t msgId = 0;
    uint32_t flags = 0;
    uint32_t status = 0;
    std::shared_ptr<TwRecord> body;
};

struct ReplyLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Reply> replies;
    void add(TwMessage* message) {
        Reply r;
        const TwMessageHeader& h = message->getHeader();
        r.type = h.getType();
        r.msgId = h.getMsgID();
        r.flags = h.getFlags();
        r.status = h.getStatus();
        std::unique_ptr<TwRecord> record = message->takeRecord();
        r.body = std::shared_ptr<TwRecord>(record.release());
        std::lock_guard<std::mutex> g(lock);
        replies.push_back(std::move(r));
        changed.notify_all();
    }
    std::vector<Reply> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return replies;
    }
    // Waits until n replies of the id (0: any) arrived.
    bool waitFor(uint32_t msgId, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, [&] { return count(msgId) >= n; });
    }
    size_t count(uint32_t msgId) {
        size_t n = 0;
        for (const Reply& r : replies)
            n += msgId == 0 || r.msgId == msgId;
        return n;
    }
};

// Keeps every reply to one request (it stays filed until the channel closes).
class KeepingHandler : public TwResponseHandler {
public:
    KeepingHandler(const TwString& type, std::shared_ptr<ReplyLog> log) : TwResponseHandler(type), m_log(log) {}
    void recv(TwMessage* message, TwConnection*) override { m_log->add(message); }

private:
    std::shared_ptr<ReplyLog> m_log;
};

// Keeps every request it is sent.
class KeepingRequestHandler : public TwRequestHandler {
public:
    KeepingRequestHandler(const TwString& type, std::shared_ptr<ReplyLog> log) : TwRequestHandler(type), m_log(log) {}
    void recv(TwMessage* message, TwConnection*) override { m_log->add(message); }

private:
    std::shared_ptr<ReplyLog> m_log;
};

// A client channel that asks the peer for a channel of the type and keeps what comes back.
class ScriptedClient : public TwMessageChannel {
public:
    explicit ScriptedClient(const TwString& peerType) : log(std::make_shared<ReplyLog>()), m_peerType(peerType) {
        for (const char16_t* type : {u"DevSchema", u"VolumeValidation"}) {
            m_requestHandlers.push_back(std::make_unique<KeepingRequestHandler>(type, log));
            registerRequestHandler(m_requestHandlers.back().get());
        }
    }
    ~ScriptedClient() override {
        leaveLiveSet();
        for (auto& h : m_requestHandlers)
            removeRequestHandler(h.get());
    }
    TwString typeName() const override { return m_peerType; }

    // Sends the request with the body; every reply of the request's expected type is kept.
    uint32_t send(const char16_t* type, TwObject& body, const char16_t* replyType = nullptr) {
        auto* handler = new KeepingHandler(replyType ? replyType : type, log);
        const int id = sendRequest(new TwMessage(*this, body, type, 0, 0, 0, u""), handler, nullptr, true);
        if (id == 0)
            delete handler;
        return static_cast<uint32_t>(id);
    }
    // A request without a reply handler.
    void post(const char16_t* type, TwObject& body) {
        sendRequest(new TwMessage(*this, body, type, 0, 0, 0, u""), nullptr, nullptr, true);
    }

    std::shared_ptr<ReplyLog> log;

private:
    TwString m_peerType;
    std::vector<std::unique_ptr<TwRequestHandler>> m_requestHandlers;
};

// An authentication handler that finds no organization and changes nothing.
class NoUserChanges : public TwAuthHandler {
public:
    bool getOrgById(uint32_t, TwOrganization*&) override { return false; }
    bool getUserByDisplayName(const char16_t*, TwUser*&) override { return false; }
    bool createUser(TwUser*) override { return false; }
    bool updateUser(TwUser*) override { return false; }
    bool deleteUser(TwUser*, bool) override { return false; }
    bool createOrganization(TwOrganization*) override { return false; }
    bool updateOrganization(TwOrganization*) override { return false; }
};

class RelayEndpoint : public nettest::NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        // Sessions, serving channels and query listeners call back on the default pool.
        TwThreadTaskManager::instance()->start();
        for (auto [name, id] : {std::pair<const char16_t*, uint32_t>{u"ann", USER_A}, {u"bob", USER_B}, {u"sue", USER_S}}) {
            nettest::TestUser user;
            user.name = name;
            user.password = u"pw";
            user.id = id;
            m_directory->add(user);
        }
        m_roles = std::make_unique<SuperUserRoles>(m_directory.get());
        TwAuthManager::instance()->addHandler(kTwServiceLoginDomain, m_roles.get());
        volume = std::make_unique<TwLocalVolume>();
        volume->setDatabase(lvwrite::sqliteDatabase(volumeDir()));
        volume->setVolumeId(5);
        volume->setServer(true);
        ASSERT_TRUE(volume->open());
        TwVolumeManager::instance().mount(TwPath(u"/"), volume.get());
        TwVolumeRelayServerConfig::instance()->setVolumeId(5);
    }
    void TearDown() override {
        for (auto& client : m_clients)
            client->closeChannel(nullptr, false);
        m_clients.clear();
        NetFixture::TearDown();
        TwThreadTaskManager::instance()->stop();
        TwVolumeManager::instance().stop();
        TwVolumeRelayServerConfig::instance()->setVolumeId(0);
        volume->close();
        volume.reset();
    }

    // A channel of the peer type opened as the user ("ann", "bob" or "sue"), open on return.
    ScriptedClient& open(const char16_t* user, const TwString& peerType = u"TwVolumeRelayServer") {
        m_logins.push_back(std::make_unique<nettest::TestLoginHandler>(user, u"pw"));
        m_clients.push_back(std::make_unique<ScriptedClient>(peerType));
        ScriptedClient& client = *m_clients.back();
        client.setLoginHandler(m_logins.back().get());
        client.setInitiator(true);
        client.connect(tlsEndpoint(), false, false, 0);
        EXPECT_TRUE(test::waitFor([&] { return client.getState() == TwMessageChannel::CHANSTATE_OPEN; }));
        return client;
    }
    // The serving channel the peer created for the client.
    template <class T>
    T* servingChannelOf(TwMessageChannel& client) {
        T* found = nullptr;
        test::waitFor([&] {
            for (TwConnection* c : TwConnectionManager::instance()->getConnections())
                if (c != client.getConnection())
                    if (auto* t = dynamic_cast<T*>(c->getChannel(client.getChannelId())))
                        found = t;
            return found != nullptr;
        });
        return found;
    }

    // Adds the super-user role to S's token.
    class SuperUserRoles : public NoUserChanges {
    public:
        explicit SuperUserRoles(TwAuthHandler* inner) : m_inner(inner) {}
        int authenticate(const TwAuthCredentials& credentials, TwAuthToken& token) override {
            const int status = m_inner->authenticate(credentials, token);
            if (status == 0 && token.getUserId() == USER_S)
                token.roles |= TwAuthToken::ROLE_SUPER_USER;
            return status;
        }
        bool getUserByName(const char16_t* n, TwUser*& u) override { return m_inner->getUserByName(n, u); }
        bool getUserById(uint32_t id, TwUser*& u) override { return m_inner->getUserById(id, u); }

    private:
        TwAuthHandler* m_inner;
    };

    // The folder of the volume's database: the scratch folder unless a fixture keeps it elsewhere.
    virtual const ScratchDir& volumeDir() const { return dir; }

    ScratchDir dir;
    std::unique_ptr<TwLocalVolume> volume;
    std::unique_ptr<SuperUserRoles> m_roles;
    std::vector<std::unique_ptr<nettest::TestLoginHandler>> m_logins;
    std::vector<std::unique_ptr<ScriptedClient>> m_clients;
};

}  // namespace relaytest
