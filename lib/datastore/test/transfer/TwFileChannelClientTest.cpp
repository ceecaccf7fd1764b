// A client file channel against the serving one on 127.0.0.1: uploads and downloads end to end
// and what the client's listener is told.
#include "TwConnection.h"
#include "TwConnectionManager.h"
#include "TwFileChannelHelper.h"
#include "TwFileChannelTestSupport.h"


using namespace filechanneltest;

namespace {

class FileChannelClientTest : public FileChannelEndpoint {
protected:
    void upload(TwFileChannel& channel, const TwPath& path, const TwString& source, int64_t size) {
        TwFileInfo info(u"Cache None");
        info.setTotalSize(size);
        info.setStorageKey(source);
        channel.requestUpload(path, u"!1_5", std::make_unique<TwFileInfo>(info), hashOf(source));
    }
    // The server's group as a client would hold it before its download: no local data, the
    // version in the named cache "dl" (so that its key is not the server's).
    std::unique_ptr<TwFileGroup> clientCopy(const TwPath& path) {
        std::unique_ptr<TwFileGroup> group = loadGroup(path);
        TwFileInfo* info = group->getFileInfo(u"!1_5");
        info->setStorageKey(TwString());
        info->setLocalSize(-1);
        info->setHaveLocalCopy(false);
        info->setCacheName(u"dl");
        return group;
    }
};

TEST_F(FileChannelClientTest, UploadThenDownloadIntoAFreshFolder) {
    // From 8 MiB, a receiver's full blocks are stored by a writer thread of its own.
    for (size_t size : {size_t(3) << 20, (size_t(8) << 20) + 300, size_t(0)}) {
        SCOPED_TRACE(size);
        const std::string name = "file" + std::to_string(size);
        const std::string content = randomBytes(size);
        const TwString source = clientFile(name, content);
        const TwPath path = groupPath(name);
        saveGroup(path, u"!1_5", static_cast<int64_t>(size));
        StatusEvents events;
        const size_t seen = listener.snapshot().size();
        upload(client(), path, source, static_cast<int64_t>(size));
        ASSERT_TRUE(listener.waitFor(seen + 1));
        EXPECT_EQ(listener.snapshot().back(), "upload complete " + toUtf8(path.getText()) + ":!1_5");
        std::unique_ptr<TwFileGroup> stored = loadGroup(path);
        const TwFileInfo* info = stored->getFileInfo(u"!1_5");
        EXPECT_TRUE(info->isPresentOnServer());
        EXPECT_TRUE(info->hasLocalCopy());
        EXPECT_EQ(hexOf(info->getFileHashEx()), hexOf(hashOf(source).get()));
        EXPECT_EQ(read(info->getStorageKey()), content);
        const std::vector<std::string> uploadEvents = events.lines();
        ASSERT_GE(uploadEvents.size(), 2u);
        EXPECT_EQ(uploadEvents.front(), "0 0/" + std::to_string(size));
        EXPECT_EQ(uploadEvents.back(), "0 " + std::to_string(size) + "/" + std::to_string(size));

        TwFileChannel& down = client();
        down.markReceiveInProgress(path, u"!1_5");
        down.requestDownload(clientCopy(path), u"!1_5");
        ASSERT_TRUE(listener.waitFor(seen + 2));
        EXPECT_EQ(listener.snapshot().back(), "download complete !1_5");
        const TwFileInfo* got = listener.groups.back()->getFileInfo(u"!1_5");
        EXPECT_EQ(got->getLocalSize(), static_cast<int64_t>(size));
        EXPECT_TRUE(got->hasLocalCopy());
        EXPECT_NE(toUtf8(got->getStorageKey()).find("/store/dl/"), std::string::npos) << toUtf8(got->getStorageKey());
        EXPECT_EQ(read(got->getStorageKey()), content);
        EXPECT_FALSE(down.isReceiveInProgress(path, u"!1_5"));
    }
}

TEST_F(FileChannelClientTest, EightTransfersOnFourChannels) {
    std::vector<TwFileChannel*> channels;
    for (int i = 0; i < 4; ++i)
        channels.push_back(&client());
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "many" + std::to_string(i);
        contents.push_back(randomBytes(256 << 10, static_cast<unsigned>(i)));
        saveGroup(groupPath(name), u"!1_5", 256 << 10);
        upload(*channels[i % 4], groupPath(name), clientFile(name, contents.back()), 256 << 10);
    }
    ASSERT_TRUE(listener.waitFor(8));
    for (const std::string& line : listener.snapshot())
        EXPECT_EQ(line.rfind("upload complete /tw/5/many", 0), 0u) << line;
    for (int i = 0; i < 8; ++i) {
        const TwPath path = groupPath("many" + std::to_string(i));
        channels[(i + 1) % 4]->requestDownload(clientCopy(path), u"!1_5");
    }
    ASSERT_TRUE(listener.waitFor(16));
    ASSERT_EQ(listener.groups.size(), 8u);
    for (const auto& group : listener.groups) {
        const std::string path = toUtf8(group->getPath().getText());
        const int i = std::stoi(path.substr(path.find("many") + 4));
        EXPECT_EQ(read(group->getFileInfo(u"!1_5")->getStorageKey()), contents[static_cast<size_t>(i)]) << path;
    }
}

TEST_F(FileChannelClientTest, ADownloadThatDoesNotMatchItsHashKeepsNothing) {
    // Within one hash block, and over several blocks whose last one differs.
    const size_t big = (size_t(3) << 20) + 100;
    const std::string bigContent = randomBytes(big, 3);
    std::string bigOther = bigContent;
    bigOther.back() ^= 1;
    const struct {
        std::string name, stored, announced;
    } cases[] = {{"bad", randomBytes(5000, 1), randomBytes(5000, 2)}, {"badbig", bigContent, bigOther}};
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TwString key = storedFile(c.name, "!1_5", c.stored);
        const TwString other = clientFile("other" + c.name, c.announced);
        saveGroup(groupPath(c.name), u"!1_5", static_cast<int64_t>(c.stored.size()), key, true, true,
                  hashOf(other).get());
        TwFileChannel& down = client();
        down.requestDownload(clientCopy(groupPath(c.name)), u"!1_5");
        ASSERT_TRUE(listener.waitFor(++seen));
        EXPECT_EQ(listener.snapshot().back(), "download failed /tw/5/" + c.name + ":!1_5 fatal 7");
        EXPECT_FALSE(std::filesystem::exists(dir.native("store/dl/tw/5/" + c.name + ".!1_5")));
        EXPECT_FALSE(std::filesystem::exists(dir.native("store/tw/dl/5/" + c.name + ".!1_5")));
    }
}

TEST_F(FileChannelClientTest, ServerRefusalsReachTheListener) {
    const TwString source = clientFile("q", randomBytes(200));
    saveGroup(groupPath("q"), u"!1_5", 200);
    saveGroup(groupPath("gone"), u"!1_5", 10, TwString(), true);
    setQuota(100, 0, 0);
    TwFileChannel& channel = client();
    upload(channel, groupPath("q"), source, 200);
    ASSERT_TRUE(listener.waitFor(2));
    // The quota managers hear of it before the sync manager.
    EXPECT_EQ(listener.snapshot(),
              (std::vector<std::string>{"over quota /tw/5/q:!1_5", "upload failed /tw/5/q:!1_5 1"}));
    upload(channel, groupPath("gone"), source, 10);
    ASSERT_TRUE(listener.waitFor(3));
    EXPECT_EQ(listener.snapshot().back(), "upload failed /tw/5/gone:!1_5 3");
    // A download the server refuses is fatal unless the refusal is temporary.
    saveGroup(groupPath("nocopy"), u"!1_5", 10, TwString(), true, false);
    channel.requestDownload(clientCopy(groupPath("nocopy")), u"!1_5");
    ASSERT_TRUE(listener.waitFor(4));
    EXPECT_EQ(listener.snapshot().back(), "download failed /tw/5/nocopy:!1_5 fatal 3");
    // Stored data that has gone: the server cannot read it, a temporary failure.
    saveGroup(groupPath("lost"), u"!1_5", 10, u"file://" + dir.tw("store/tw/5/lost.!1_5"), true, true);
    channel.requestDownload(clientCopy(groupPath("lost")), u"!1_5");
    ASSERT_TRUE(listener.waitFor(5));
    EXPECT_EQ(listener.snapshot().back(), "download failed /tw/5/lost:!1_5 4");
}

// Fewer bytes than the version holds: the local size is kept for a later resumption and the
// download ends as a failure that is not fatal.
TEST_F(FileChannelClientTest, APartialDownloadIsATemporaryFailure) {
    saveGroup(groupPath("part"), u"!1_5", 1000, storedFile("part", "!1_5", randomBytes(400)), true, false);
    TwFileChannel& channel = client();
    channel.markReceiveInProgress(groupPath("part"), u"!1_5");
    channel.notifyDownloadTransferComplete(loadGroup(groupPath("part")), u"!1_5", 0, 400);
    ASSERT_TRUE(listener.waitFor(1));
    EXPECT_EQ(listener.snapshot().back(), "download failed /tw/5/part:!1_5 4");
    EXPECT_FALSE(channel.isReceiveInProgress(groupPath("part"), u"!1_5"));
    std::unique_ptr<TwFileGroup> group = loadGroup(groupPath("part"));
    EXPECT_EQ(group->getFileInfo(u"!1_5")->getLocalSize(), 400);
}

// The group went away while the bytes came in: the listener gets the version as it was before
// the save, so that the file cache can drop what it placed.
TEST_F(FileChannelClientTest, ADownloadOfARemovedVersionIsObsolete) {
    saveGroup(groupPath("gone"), u"!1_5", 400, storedFile("gone", "!1_5", randomBytes(400)), true, false);
    std::unique_ptr<TwFileGroup> group = loadGroup(groupPath("gone"));
    ASSERT_EQ(session->removeRecord(groupPath("gone"), 0, 0), 0);
    TwFileChannel& channel = client();
    channel.markReceiveInProgress(groupPath("gone"), u"!1_5");
    channel.notifyDownloadTransferComplete(std::move(group), u"!1_5", 0, 400);
    ASSERT_TRUE(listener.waitFor(1));
    EXPECT_EQ(listener.snapshot().back(), "download obsolete !1_5 size 400");
    EXPECT_FALSE(channel.isReceiveInProgress(groupPath("gone"), u"!1_5"));
}

TEST_F(FileChannelClientTest, AClosingConnectionFailsEveryDownloadInProgress) {
    TwFileChannel& channel = client();
    channel.markReceiveInProgress(groupPath("a"), u"!1_5");
    channel.markReceiveInProgress(groupPath("b"), u"!2_5");
    EXPECT_FALSE(channel.markReceiveInProgress(groupPath("a"), u"!1_5"));
    channel.closeChannel(nullptr, true);
    ASSERT_TRUE(listener.waitFor(2));
    EXPECT_EQ(listener.snapshot(), (std::vector<std::string>{"download failed /tw/5/a:!1_5 8",
                                                             "download failed /tw/5/b:!2_5 8"}));
}

TEST_F(FileChannelClientTest, ProgressOfAResumedUploadCountsFromTheFileStart) {
    TwFileChannel channel(true);
    TwFileInfo info(u"Cache None");
    info.setTotalSize(1000);
    info.setStorageKey(u"file:///up/x");
    channel.addInfoToUploadSet(groupPath("p"), u"!1_5", std::make_unique<TwFileInfo>(info));
    StatusEvents events;
    // The server asked for the last 400 bytes; 100 of them went out.
    channel.notifyTransferProgress(TwFileProgressEvent(u"file:///up/x", 100, 400));
    channel.notifyTransferProgress(TwFileProgressEvent(u"file:///other", 100, 400));
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"0 700/1000"}));
    channel.deleteInfoFromUploadSet(groupPath("p"), u"!1_5");
    channel.notifyTransferProgress(TwFileProgressEvent(u"file:///up/x", 200, 400));
    EXPECT_EQ(events.lines().size(), 1u);
}

// What the serving end may ask of a client: bytes of an upload in progress only, within its size;
// never a push.
TEST_F(FileChannelClientTest, AClientAnswersOnlyForItsOwnUploads) {
    TwFileChannel& c = client();
    TwFileChannel* serving = servingChannelOf<TwFileChannel>(c);
    ASSERT_NE(serving, nullptr);
    TwFileInfo info(u"Cache None");
    info.setTotalSize(100);
    info.setStorageKey(clientFile("up", randomBytes(100)));
    c.addInfoToUploadSet(groupPath("up"), u"!1_5", std::make_unique<TwFileInfo>(info));
    auto log = std::make_shared<relaytest::ReplyLog>();
    auto ask = [&](const char16_t* type, const char16_t* key, int64_t offset, int64_t length) {
        TwFileMsg body(groupPath("up"), key, offset, length, nullptr);
        TwResponseHandler* handler = std::u16string(type) == u"PushFile"
                                         ? static_cast<TwResponseHandler*>(new relaytest::KeepingHandler(type, log))
                                         : new FileCollector(log, std::make_shared<std::string>());
        const int id = serving->sendRequest(new TwMessage(*serving, body, type, 0, 0, 0, u""), handler, nullptr, true);
        if (!log->waitFor(static_cast<uint32_t>(id), 1))
            return std::string("no answer");
        for (const relaytest::Reply& r : log->snapshot())
            if (r.msgId == static_cast<uint32_t>(id))
                return statusOf(r);
        return std::string("no answer");
    };
    EXPECT_EQ(ask(u"GetFile", u"!1_5", 40, 60), "0 ");
    EXPECT_EQ(ask(u"GetFile", u"!1_5", 40, 61), "3 invalid offsets");
    EXPECT_EQ(ask(u"GetFile", u"!1_5", -1, 10), "3 invalid offsets");
    EXPECT_EQ(ask(u"GetFile", u"!2_5", 0, 10), "4 /tw/5/up file no longer in the upload map");
    EXPECT_EQ(ask(u"GetFile", u"!1_5/../x", 0, 10), "3 invalid group key");
    EXPECT_EQ(ask(u"PushFile", u"!1_5", 0, 100), "3 invalid request");
}

TEST_F(FileChannelClientTest, AServingChannelOnAConnectionThisSideOpenedCloses) {
    TwFileChannel& outgoing = client();
    TwFileChannel serving(false);
    serving.attachConnection(outgoing.getConnection());
    EXPECT_TRUE(test::waitFor([&] { return serving.getState() == TwMessageChannel::CHANSTATE_CLOSED; }));
    EXPECT_FALSE(serving.getSession()->isOpen());
}

TEST(FileChannelNames, VersionKeysAndGroupPaths) {
    for (auto [key, valid] : std::vector<std::pair<const char16_t*, bool>>{{u"!1_5", true},
                                                                         {u"!10001_123456", true},
                                                                         {u"signature", true},
                                                                         {u"delta", true},
                                                                         {u"!1_5/../../x", false},
                                                                         {u"!1_", false},
                                                                         {u"!_5", false},
                                                                         {u"1_5", false},
                                                                         {u"!1_5x", false},
                                                                         {u"../x", false},
                                                                         {u"", false}})
        EXPECT_EQ(twfilechannel::isValidVersionKey(key), valid) << toUtf8(key);
    EXPECT_TRUE(twfilechannel::isValidGroupPath(TwPath(u"/tw/5/g")));
    EXPECT_FALSE(twfilechannel::isValidGroupPath(TwPath(u"/")));
}

}  // namespace

namespace {

// The download receiver fed straight through the channel's dispatch: a status-only reply.
TEST(FileChannelSaver, AStatusOnlyReplyCompletesOnlyAnEmptyRange) {
    ScratchDir dir;
    dir.mkdirs("store");
    twtest::LocalStorageScope storage{dir.tw("store")};
    RecordingListener listener;
    TwFileChannel channel(true);
    channel.setTransferListener(&listener);
    const TwString key = u"file://" + dir.tw("store/tw/5/g.!1_5");
    auto receive = [&](int64_t size, int32_t id) {
        auto group = std::make_unique<TwFileGroup>();
        group->setPath(TwDsId(u"/tw/5/g"));
        TwFileInfo info(u"Cache None");
        info.setTotalSize(size);
        info.setStorageKey(key);
        group->addGlobalFile(u"!1_5", info);
        auto* receiver = new TwDownloadReceiver(&channel, std::move(group), u"!1_5", 0, size);
        receiver->setMsgId(id);
        channel.registerResponseHandler(receiver);
        TwFileChanStatus ok(0, u"");
        TwMessage reply(channel.getChannelId(), ok, u"GetFile", 1, id, 0, u"");
        channel.recvMessage(&reply, nullptr);
    };
    receive(0, 1);
    EXPECT_TRUE(std::filesystem::exists(dir.native("store/tw/5/g.!1_5"))) << "the empty range was written";
    EXPECT_TRUE(listener.snapshot().empty());
    EXPECT_EQ(channel.getResponseHandlerCount(), 0u);
    receive(10, 2);
    ASSERT_TRUE(listener.waitFor(1));
    EXPECT_EQ(listener.snapshot().back(), "download failed /tw/5/g:!1_5 fatal 3");
    EXPECT_EQ(channel.getResponseHandlerCount(), 0u);
}

}  // namespace
