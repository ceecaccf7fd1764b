#pragma once
// Handlers of received messages and the typed parsers that turn a message's record body into
// the record class a handler expects.
//
// A channel hands a request to the request handler registered for its message type and a
// response to the response handler filed under the id of the request it answers. A concrete
// handler derives from TwRequestHandlerT or TwResponseHandlerT over its channel class and record
// class and implements only handle. A body that is not an object of that class is logged, a
// request with such a body is answered with status 3 "Could not parse message body", and
// TwRecordException "Error parsing message" is thrown.
//
// The channel class provides sendMessage(std::unique_ptr<TwMessage>, TwConnection*, bool flush),
// which takes the message over.
#include <cstdint>
#include <memory>

#include "TwMessage.h"
#include "TwObject.h"
#include "TwRecord.h"
#include "TwString.h"

class TwConnection;

class TwMessageHandler {
public:
    explicit TwMessageHandler(const TwString& messageType) : m_messageType(messageType) {}
    virtual ~TwMessageHandler();
    // The channel failed; nothing in the base.
    virtual void handleChannelError(int error);

    // The type this handler serves; a response handler carries its request's type.
    const TwString& getMessageType() const { return m_messageType; }

private:
    TwString m_messageType;
};

class TwRequestHandler : public TwMessageHandler {
public:
    using TwMessageHandler::TwMessageHandler;
    // The message stays the caller's; its record is taken out.
    virtual void recv(TwMessage* message, TwConnection* connection) = 0;
};

class TwResponseHandler : public TwMessageHandler {
public:
    using TwMessageHandler::TwMessageHandler;
    virtual void recv(TwMessage* message, TwConnection* connection) = 0;
    // The channel closes while this handler waits; nothing in the base.
    virtual void notifyChannelClosing();

    // The id of the request this handler waits for, set by the channel when it sends it.
    int32_t getMsgId() const { return m_msgId; }
    void setMsgId(int32_t id) { m_msgId = id; }

private:
    int32_t m_msgId = 0;
};

// The shared steps of the parsers, outside the templates.
namespace twparser {
// The object of the record's type (a plain object when none of its type path is registered),
// loaded from the record. Exceptions of the loading pass through.
std::unique_ptr<TwObject> createBody(const TwRecord& record);
// Logs "<type> Error parsing record: <dump>" at error.
void logParseError(const TwMessageHeader& header, const TwRecord* record);
// The reply to an unparsable request: its type, flags 1, its message id, status 3,
// "Could not parse message body" and an empty body.
std::unique_ptr<TwMessage> makeErrorReply(const TwMessageHeader& request);
// Throws TwRecordException "Error parsing message" (logged).
[[noreturn]] void throwParseError();
}  // namespace twparser

template <class Channel, class Record>
class TwMessageParser {
public:
    explicit TwMessageParser(Channel* channel) : m_channel(channel) {}
    virtual ~TwMessageParser() = default;

    // The shared failure path; never returns normally.
    virtual void parseError(const TwMessageHeader& header, TwConnection* connection, TwRecord* record) {
        twparser::logParseError(header, record);
        if (!header.isResponse())
            m_channel->sendMessage(twparser::makeErrorReply(header), connection, true);
        twparser::throwParseError();
    }
    // The typed handling step; it owns the object.
    virtual void handle(const TwMessageHeader& header, std::unique_ptr<Record> object, TwConnection* connection) = 0;

    // Turns the record into a Record and hands it to handle, or takes the failure path.
    void parse(const TwMessageHeader& header, std::unique_ptr<TwRecord> record, TwConnection* connection) {
        if (record) {
            std::unique_ptr<TwObject> object = twparser::createBody(*record);
            if (auto* typed = dynamic_cast<Record*>(object.get())) {
                object.release();
                std::unique_ptr<Record> owned(typed);
                owned->adoptRecord(std::move(record));
                handle(header, std::move(owned), connection);
                return;
            }
        }
        parseError(header, connection, record.get());
    }

protected:
    Channel* getChannel() const { return m_channel; }

private:
    Channel* m_channel;
};

template <class Channel, class Record>
class TwRequestHandlerT : public TwRequestHandler, public TwMessageParser<Channel, Record> {
public:
    TwRequestHandlerT(const TwString& messageType, Channel* channel)
        : TwRequestHandler(messageType), TwMessageParser<Channel, Record>(channel) {}

    // Works on a copy of the header; the record leaves the message.
    void recv(TwMessage* message, TwConnection* connection) override {
        const TwMessageHeader header = message->getHeader();
        this->parse(header, message->takeRecord(), connection);
    }
};

template <class Channel, class Record>
class TwResponseHandlerT : public TwResponseHandler, public TwMessageParser<Channel, Record> {
public:
    TwResponseHandlerT(const TwString& messageType, Channel* channel)
        : TwResponseHandler(messageType), TwMessageParser<Channel, Record>(channel) {}

    void recv(TwMessage* message, TwConnection* connection) override {
        const TwMessageHeader header = message->getHeader();
        this->parse(header, message->takeRecord(), connection);
    }
};
