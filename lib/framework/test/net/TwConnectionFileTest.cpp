#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "TestSupport.h"
#include "TwBuf.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwEmptyMessage.h"
#include "TwFileHandler.h"
#include "TwMessage.h"
#include "TwNetTestSupport.h"
#include "TwPlatformEvent.h"
#include "TwStorage.h"
#include "TwStorageTestSupport.h"

using namespace nettest;

namespace {

TwString keyOf(const std::string& path) { return TwLocalPathTestProvider::keyOf(fromUtf8(path)); }

// Answers each request of its type with the bytes of a stored file.
class FileServer : public TwRequestHandler {
public:
    FileServer(const TwString& type, TwMessageChannel* channel, TwString key, int64_t offset, int64_t count)
        : TwRequestHandler(type), m_channel(channel), m_key(std::move(key)), m_offset(offset), m_count(count) {}
    void recv(TwMessage* message, TwConnection* connection) override {
        TwEmptyMessage body;
        auto* reply = new TwMessage(m_channel->getChannelId(), body, m_key, m_offset, m_count,
                                    getMessageType().c_str(), 1, static_cast<int>(message->getHeader().getMsgID()), 0,
                                    u"");
        reply->setPriority(0);
        m_channel->sendMessage(reply, connection, true);
    }

private:
    TwMessageChannel* m_channel;
    TwString m_key;
    int64_t m_offset;
    int64_t m_count;
};

// Collects the file bytes of its response.
class FileReceiver : public TwFileHandler {
public:
    struct State {
        std::mutex lock;
        std::string bytes;
        std::vector<int64_t> offsets;
        uint64_t total = 0;
        uint64_t announced = 0;
        bool keep = true;
        std::function<void(uint64_t)> onChunk;
    };
    FileReceiver(const TwString& type, std::shared_ptr<State> state) : TwFileHandler(type), m_state(std::move(state)) {}
    void recv(TwMessage*, TwConnection*) override {}
    void recvFileChunk(TwMessage* message, TwConnection*, TwBufCursor& reader, int64_t offset, int64_t count) override {
        std::lock_guard<std::mutex> g(m_state->lock);
        m_state->announced = message->getHeader().getFileLength();
        m_state->offsets.push_back(offset);
        if (m_state->keep) {
            std::string piece(static_cast<size_t>(count), '\0');
            if (count)
                reader.readExact(&piece[0], piece.size());
            m_state->bytes += piece;
        }  // otherwise the connection skips what is not read
        m_state->total += static_cast<uint64_t>(count);
        if (m_state->onChunk)
            m_state->onChunk(m_state->total);
    }

private:
    std::shared_ptr<State> m_state;
};

std::string randomBytes(size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

class ConnectionFileTest : public NetFixture {
protected:
    TwLocalPathTestProviderScope m_provider;
    twtest::TempDir m_dir;
};

// File data follows its response in both directions, in the order and at the offsets of the
// stored bytes; an open count takes the size from the storage.
TEST_F(ConnectionFileTest, FileDataTravelsBothWays) {
    const std::string content = randomBytes(200000);
    const std::string path = m_dir.file("data.bin");
    twtest::writeFile(path, content);
    TestChannel client, server;
    FileServer fromServer(u"get", &server, keyOf(path), 1000, 150000);
    FileServer fromClient(u"put", &client, keyOf(path), 5000, -1);
    server.registerRequestHandler(&fromServer);
    client.registerRequestHandler(&fromClient);
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 8), nullptr);

    auto down = std::make_shared<FileReceiver::State>();
    auto up = std::make_shared<FileReceiver::State>();
    client.sendRequest(makeMessage(8, u"get"), new FileReceiver(u"get", down), nullptr, true);
    server.sendRequest(makeMessage(8, u"put"), new FileReceiver(u"put", up), nullptr, true);
    auto done = [](FileReceiver::State& s, uint64_t n) {
        std::lock_guard<std::mutex> g(s.lock);
        return s.total == n;
    };
    ASSERT_TRUE(test::waitFor([&] { return done(*down, 150000) && done(*up, 195000); }));
    EXPECT_EQ(down->bytes, content.substr(1000, 150000));
    EXPECT_EQ(up->bytes, content.substr(5000));
    EXPECT_EQ(up->announced, 195000u);  // the header carried the size the storage told
    // Each piece starts where the one before ended.
    int64_t expected = 0;
    for (size_t i = 0; i < down->offsets.size(); ++i) {
        EXPECT_EQ(down->offsets[i], expected);
        expected = i + 1 < down->offsets.size() ? down->offsets[i + 1] : expected;
    }
    server.removeRequestHandler(&fromServer);
    client.removeRequestHandler(&fromClient);
}

// Stored data shorter than its header announces ends the connection instead of stalling it.
TEST_F(ConnectionFileTest, AStoredFileShorterThanAnnouncedFailsTheConnection) {
    twtest::LogCapture errors("framework.connection");
    const std::string path = m_dir.file("short.bin");
    twtest::writeFile(path, randomBytes(100000));
    TestChannel client, server;
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 8), nullptr);
    TwEmptyMessage body;
    auto* message = new TwMessage(8, body, keyOf(path), 0, 100000, u"get", 1, 1, 0, u"");
    ::truncate(path.c_str(), 40000);  // shrinks after the message was built
    server.sendMessage(message, nullptr, true);
    EXPECT_TRUE(test::waitFor([&] { return server.closeNotices.load() == 1 && client.closeNotices.load() == 1; }));
    EXPECT_TRUE(errors.contains("is shorter than offset 0 and count 100000"));
}

TEST_F(ConnectionFileTest, AFileMessageAskingForMoreThanIsStoredIsRefused) {
    const std::string path = m_dir.file("small.bin");
    twtest::writeFile(path, std::string(99, 'x'));
    TwEmptyMessage body;
    EXPECT_NO_THROW(TwMessage(1, body, keyOf(path), 0, 99, u"get", 1, 1, 0, u""));
    try {
        TwMessage(1, body, keyOf(path), 0, 100, u"get", 1, 1, 0, u"");
        ADD_FAILURE() << "no exception";
    } catch (const TwIoException& e) {
        EXPECT_EQ(e.getMessage(), u"Requested byte count 100 greater than size on disk 99");
    }
    EXPECT_THROW(TwMessage(1, body, keyOf(m_dir.file("missing")), 0, 1, u"get", 1, 1, 0, u""), TwStorageException);
}

// A gibibyte goes to a reader that is slow at first through a buffer of about one block, and
// a message the reader sends meanwhile is not held up behind the file.
TEST_F(ConnectionFileTest, AGibibyteStreamsToASlowReaderThroughAboutOneBlock) {
    const uint64_t size = 1ull << 30;
    const std::string path = m_dir.file("big.bin");
    twtest::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);  // sparse
    TestChannel client, server;
    server.handle(u"ping");
    FileServer big(u"get", &server, keyOf(path), 0, static_cast<int64_t>(size));
    server.registerRequestHandler(&big);
    TwConnection* accepted = connectPair(plainEndpoint(), client, server, 8);
    ASSERT_NE(accepted, nullptr);

    auto state = std::make_shared<FileReceiver::State>();
    state->keep = false;
    std::atomic<uint64_t> maxBacklog{0};
    std::atomic<bool> pingArrivedMidStream{false};
    std::atomic<bool> pingSent{false};
    state->onChunk = [&](uint64_t total) {
        const uint64_t backlog = accepted->getOutputBacklog();
        if (backlog > maxBacklog)
            maxBacklog = backlog;
        if (total < (8u << 20))
            std::this_thread::sleep_for(std::chrono::microseconds(500));  // slow at first
        if (!pingSent && total > (64u << 20)) {
            pingSent = true;
            client.sendMessage(makeMessage(8, u"ping", 2), nullptr, true);
        }
        if (pingSent && !pingArrivedMidStream && !server.received().empty() && total < size)
            pingArrivedMidStream = true;
    };
    client.sendRequest(makeMessage(8, u"get"), new FileReceiver(u"get", state), nullptr, true);
    ASSERT_TRUE(test::waitFor(
        [&] {
            std::lock_guard<std::mutex> g(state->lock);
            return state->total == size;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(pingArrivedMidStream.load());
    EXPECT_LE(maxBacklog.load(), 2u * TwConnection::kBufferBlockSize);
    server.removeRequestHandler(&big);
}

// A channel that takes file data of at most 1000 bytes per message.
class LimitedChannel : public TestChannel {
public:
    ~LimitedChannel() override { leaveLiveSet(); }
    bool acceptFileLength(const TwMessage& message, uint64_t length) override {
        asked = length;
        return length <= 1000;
    }
    std::atomic<uint64_t> asked{0};
};

// The receiving channel refuses a file length above what it takes before any byte of the file
// is stored: the connection closes and the file handler sees nothing.
TEST_F(ConnectionFileTest, TheReceivingChannelRefusesALengthAboveItsLimitBeforeAnyByteIsStored) {
    twtest::LogCapture errors("framework.connection");
    const std::string path = m_dir.file("data.bin");
    twtest::writeFile(path, randomBytes(150000));
    TestChannel client;
    LimitedChannel server;
    FileServer fromClient(u"put", &client, keyOf(path), 0, 150000);
    FileServer small(u"small", &client, keyOf(path), 0, 1000);
    client.registerRequestHandler(&fromClient);
    client.registerRequestHandler(&small);
    ASSERT_NE(connectPair(plainEndpoint(), client, server, 8), nullptr);

    // Within the limit the bytes arrive.
    auto within = std::make_shared<FileReceiver::State>();
    server.sendRequest(makeMessage(8, u"small"), new FileReceiver(u"small", within), nullptr, true);
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(within->lock);
        return within->total == 1000;
    }));
    // Above it nothing is stored and the connection ends.
    auto above = std::make_shared<FileReceiver::State>();
    server.sendRequest(makeMessage(8, u"put"), new FileReceiver(u"put", above), nullptr, true);
    EXPECT_TRUE(test::waitFor([&] { return server.closeNotices.load() >= 1; }));
    EXPECT_EQ(server.asked.load(), 150000u);
    {
        std::lock_guard<std::mutex> g(above->lock);
        EXPECT_EQ(above->total, 0u);
        EXPECT_TRUE(above->offsets.empty());
    }
    EXPECT_TRUE(errors.contains("The file length 150000 of message 'put' is above what channel 8 accepts"));
    EXPECT_TRUE(waitForNoConnections());
    client.removeRequestHandler(&fromClient);
    client.removeRequestHandler(&small);
}

}  // namespace
