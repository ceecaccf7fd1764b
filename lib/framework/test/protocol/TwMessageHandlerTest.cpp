// Typed message handlers: a received body becomes the handler's record class, or the request is
// answered with status 3 and the parse fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwEmptyMessage.h"
#include "TwException.h"
#include "TwHandshakeRecords.h"
#include "TwMessageHandler.h"
#include "TwRecordExchange.h"

namespace {

// The channel side the parsers use: what they send.
struct FakeChannel {
    struct Sent {
        std::unique_ptr<TwMessage> message;
        TwConnection* connection;
        bool flush;
    };
    std::vector<Sent> sent;
    void sendMessage(std::unique_ptr<TwMessage> message, TwConnection* connection, bool flush) {
        sent.push_back({std::move(message), connection, flush});
    }
};

class HelloRequestHandler : public TwRequestHandlerT<FakeChannel, TwHelloRequest> {
public:
    explicit HelloRequestHandler(FakeChannel* channel) : TwRequestHandlerT(u"tw.hello", channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwHelloRequest> object, TwConnection*) override {
        handledMsgId = header.getMsgID();
        received = std::move(object);
    }
    uint32_t handledMsgId = 0;
    std::unique_ptr<TwHelloRequest> received;
};

class AuthResponseHandler : public TwResponseHandlerT<FakeChannel, TwAuthResponse> {
public:
    explicit AuthResponseHandler(FakeChannel* channel) : TwResponseHandlerT(u"tw.auth", channel) {}
    void handle(const TwMessageHeader&, std::unique_ptr<TwAuthResponse> object, TwConnection*) override {
        received = std::move(object);
    }
    std::unique_ptr<TwAuthResponse> received;
};

// A registered subclass of the expected class.
class TwHelloRequestPlus : public TwHelloRequest {};
const TwObjectFactoryT<TwHelloRequestPlus> s_plus(typeid(TwHelloRequestPlus), u"TwHelloRequestPlus",
                                                  u"TwHelloRequest");

TwConnection* const kConnection = reinterpret_cast<TwConnection*>(0x1234);

// The message a connection would deliver: the sent one written to bytes and read back.
std::unique_ptr<TwMessage> received(TwObject& body, const char16_t* type, uint32_t flags, int32_t msgId) {
    TwMessage sent(0, body, type, static_cast<int32_t>(flags), msgId, 0, u"");
    TwBufChain chain(false, 32);
    TwBufCursor w(chain), r(chain);
    sent.writeObject(w);
    auto got = std::make_unique<TwMessage>();
    got->readObject(r);
    EXPECT_TRUE(got->isComplete());
    return got;
}

TwHelloRequest sampleHello() {
    TwHelloRequest h;
    h.username = u"ann@example.com";
    h.domain = u"example.com";
    h.agentInfo.setKey(u"tarnwick.agent");
    h.agentInfo.setName(u"desktop");
    return h;
}

TEST(TwMessageHandler, WellFormedBodyReachesHandleAsItsClass) {
    FakeChannel channel;
    HelloRequestHandler handler(&channel);
    TwHelloRequest hello = sampleHello();
    auto message = received(hello, u"tw.hello", 0, 7);
    handler.recv(message.get(), kConnection);
    ASSERT_NE(handler.received, nullptr);
    EXPECT_EQ(handler.received->username, u"ann@example.com");
    EXPECT_EQ(handler.received->agentInfo.getName(), u"desktop");
    EXPECT_EQ(handler.handledMsgId, 7u);
    EXPECT_EQ(message->getRecord(), nullptr);
    EXPECT_TRUE(channel.sent.empty());
    EXPECT_EQ(handler.getMessageType(), u"tw.hello");

    // A registered subclass passes the class check.
    TwHelloRequestPlus plus;
    plus.username = u"bob";
    auto second = received(plus, u"tw.hello", 0, 8);
    handler.recv(second.get(), kConnection);
    ASSERT_NE(handler.received, nullptr);
    EXPECT_NE(dynamic_cast<TwHelloRequestPlus*>(handler.received.get()), nullptr);
    EXPECT_EQ(handler.received->username, u"bob");
}

TEST(TwMessageHandler, UnparsableRequestIsAnsweredWithStatusThree) {
    TwAuthResponse wrong;
    wrong.displayName = u"x";
    TwEmptyMessage empty;
    struct Case {
        const char* what;
        std::unique_ptr<TwMessage> message;
        const char* dump;
    };
    Case cases[] = {
        {"body of another class", received(wrong, u"tw.hello", 0, 41), "TwAuthResponse"},
        {"no body", received(empty, u"tw.hello", 0, 42), "null"},
    };
    // A message without a body: the header announces no record.
    cases[1].message->takeRecord();
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeChannel channel;
        HelloRequestHandler handler(&channel);
        test::LogCapture log("framework.messageparser", TW_LEVEL_ERROR);
        const uint32_t msgId = c.message->getHeader().getMsgID();
        try {
            handler.recv(c.message.get(), kConnection);
            ADD_FAILURE() << "no exception";
        } catch (const TwRecordException& e) {
            EXPECT_EQ(e.getMessage(), u"Error parsing message");
        }
        EXPECT_EQ(handler.received, nullptr);
        EXPECT_TRUE(log.contains(std::string("tw.hello Error parsing record: ")));
        EXPECT_TRUE(log.contains(c.dump));
        ASSERT_EQ(channel.sent.size(), 1u);
        const TwMessage& reply = *channel.sent[0].message;
        EXPECT_EQ(reply.getHeader().getType(), u"tw.hello");
        EXPECT_EQ(reply.getHeader().getFlags(), 1u);
        EXPECT_EQ(reply.getHeader().getMsgID(), msgId);
        EXPECT_EQ(reply.getHeader().getStatus(), 3u);
        EXPECT_EQ(reply.getHeader().getStatusText(), u"Could not parse message body");
        ASSERT_NE(reply.getRecord(), nullptr);
        EXPECT_EQ(reply.getRecord()->getObjectType().getTypeName(), u"TwEmptyMessage");
        EXPECT_EQ(channel.sent[0].connection, kConnection);
        EXPECT_TRUE(channel.sent[0].flush);
    }
}

TEST(TwMessageHandler, UnparsableResponseGetsNoReply) {
    FakeChannel channel;
    AuthResponseHandler handler(&channel);
    handler.setMsgId(5);
    TwHelloRequest wrong = sampleHello();
    auto message = received(wrong, u"tw.auth", TwMessageHeader::FLAG_RESPONSE, 5);
    test::LogCapture log("framework.messageparser", TW_LEVEL_ERROR);
    EXPECT_THROW(handler.recv(message.get(), kConnection), TwRecordException);
    EXPECT_TRUE(log.contains("tw.auth Error parsing record: "));
    EXPECT_TRUE(channel.sent.empty());
    EXPECT_EQ(handler.getMsgId(), 5);
}

TEST(TwMessageHandler, LoadFailuresPassOutWithoutTheErrorPath) {
    // A body of the right type that lacks a required field: the loading's exception, no reply.
    TwRecord record;
    record.setObjectType(TwObjectType(u"TwHelloRequest"));
    record.set("username", TwString(u"u"), TwRecordField::KEEP_FLAGS);
    record.set("domain", TwString(u"d"), TwRecordField::KEEP_FLAGS);
    FakeChannel channel;
    HelloRequestHandler handler(&channel);
    TwMessageHeader header;
    header.init(0, 0, 3, u"tw.hello", 0, u"");
    try {
        handler.parse(header, std::make_unique<TwRecord>(record), kConnection);
        ADD_FAILURE();
    } catch (const TwRecordException& e) {
        EXPECT_EQ(e.getMessage(), u"exchange of agentInfo failed with status 2");
    }
    EXPECT_TRUE(channel.sent.empty());

    // A type nobody registered becomes a plain object: the error path.
    TwRecord unknown;
    unknown.setObjectType(TwObjectType(u"NoSuchRecordType"));
    EXPECT_THROW(handler.parse(header, std::make_unique<TwRecord>(unknown), kConnection), TwRecordException);
    EXPECT_EQ(channel.sent.size(), 1u);
}

}  // namespace
