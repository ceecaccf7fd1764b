// The serving file channel against a scripted peer on 127.0.0.1: what a push asks for, stores and
// answers, and what a "GetFile" request is served or refused.
#include "TwAggregationEvent.h"
#include "TwFileChannelConfig.h"
#include "TwFileChannelHelper.h"
#include "TwFileChannelTestSupport.h"
#include "TestSupport.h"

using namespace filechanneltest;

namespace {

class FileChannelServingTest : public FileChannelEndpoint {
protected:
    static std::string encoded(const TwString& key) {
        std::string out;
        for (unsigned char c : toUtf8(key)) {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ? std::string(1, static_cast<char>(c))
                                                                                   : std::string(buf);
        }
        return out;
    }
};

// Resumption: what the server asks for, given what storage already holds under the version's key.
TEST_F(FileChannelServingTest, PushAsksOnlyForTheMissingRange) {
    struct Case {
        const char* name;
        size_t stored;        // bytes already under the version's key (-1: no key)
        bool resumption;
        std::string asked;    // "offset+length", or "none"
        std::string final;
    };
    const Case cases[] = {
        {"part", 400, true, "400+600", "0 "},
        {"noresume", 400, false, "0+1000", "0 "},
        {"all", 1000, true, "none", "6 "},
        {"over", 1200, true, "0+1000", "0 "},
    };
    unsigned seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Content of its own: a version stored by an earlier case would be copied instead.
        const std::string content = randomBytes(1000, ++seed);
        const TwPath path = groupPath(c.name);
        std::string prefix = c.stored <= 1000 ? content.substr(0, c.stored) : content + std::string(200, 'z');
        const TwString key = storedFile(c.name, "!1_5", prefix);
        saveGroup(path, u"!1_5", 1000, key);
        ScriptedPeer& p = peer();
        const TwString source = clientFile(c.name, content);
        const uint32_t pushId = p.push(path, u"!1_5", 1000, hashOf(source), c.resumption);
        uint32_t getId = 0;
        if (c.asked == "none") {
            EXPECT_EQ(answerTo(p, pushId), c.final);
            EXPECT_EQ(p.requests->count(0), 0u);
        } else {
            ASSERT_EQ(askedRange(p, 0, &getId), c.asked);
            const int64_t offset = std::stoll(c.asked);
            p.answer(getId, source, offset, 1000 - offset);
            EXPECT_EQ(answerTo(p, pushId), c.final);
        }
        std::unique_ptr<TwFileGroup> group = loadGroup(path);
        const TwFileInfo* info = group->getFileInfo(u"!1_5");
        EXPECT_TRUE(info->isPresentOnServer());
        EXPECT_TRUE(info->hasLocalCopy());
        EXPECT_EQ(info->getLocalSize(), 1000);
        EXPECT_EQ(hexOf(info->getFileHashEx()), hexOf(hashOf(source).get()));
        EXPECT_EQ(read(info->getStorageKey()), content);
    }
}

// Bytes that differ from the announced hash are not kept.
TEST_F(FileChannelServingTest, PushWithBytesOtherThanTheHashIsAConflict) {
    const TwPath path = groupPath("conflict");
    saveGroup(path, u"!1_5", 1000);
    ScriptedPeer& p = peer();
    const TwString announced = clientFile("announced", randomBytes(1000, 1));
    const TwString sent = clientFile("sent", randomBytes(1000, 2));
    const uint32_t pushId = p.push(path, u"!1_5", 1000, hashOf(announced));
    uint32_t getId = 0;
    ASSERT_EQ(askedRange(p, 0, &getId), "0+1000");
    const TwString stored = loadGroup(path)->getFileInfo(u"!1_5")->getStorageKey();
    p.answer(getId, sent, 0, 1000);
    EXPECT_EQ(answerTo(p, pushId), "7 File hash conflict");
    // The answer may go out before the removal and the group's save have finished.
    EXPECT_TRUE(test::waitFor([&] { return !std::filesystem::exists(toUtf8(TwURL(stored).getPath())); }));
    EXPECT_TRUE(test::waitFor([&] { return loadGroup(path)->getFileInfo(u"!1_5")->getStorageKey().empty(); }));
    std::unique_ptr<TwFileGroup> group = loadGroup(path);
    const TwFileInfo* info = group->getFileInfo(u"!1_5");
    EXPECT_FALSE(info->isPresentOnServer());
    EXPECT_EQ(info->getLocalSize(), 0);
}

// A push that makes its version present is reported once as "proxy_upload"; one whose bytes are
// not what it announced is not.
TEST_F(FileChannelServingTest, APresentVersionIsReportedAsAProxyUpload) {
    std::mutex lock;
    std::vector<std::string> events;
    const TwFileChannel::EventReporter previous = TwFileChannel::setEventReporter([&](const TwAggregationEvent& e) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(toUtf8(e.toString()));
    });
    ScriptedPeer& p = peer();
    const TwString wrong = clientFile("wrong", randomBytes(700, 8));
    saveGroup(groupPath("refused"), u"!1_5", 700);
    const uint32_t refused = p.push(groupPath("refused"), u"!1_5", 700, hashOf(clientFile("other", randomBytes(700, 9))));
    uint32_t getId = 0;
    ASSERT_EQ(askedRange(p, 0, &getId), "0+700");
    p.answer(getId, wrong, 0, 700);
    EXPECT_EQ(answerTo(p, refused), "7 File hash conflict");

    const TwString source = clientFile("kept", randomBytes(1000, 7));
    saveGroup(groupPath("kept"), u"!1_5", 1000);
    const uint32_t kept = p.push(groupPath("kept"), u"!1_5", 1000, hashOf(source));
    ASSERT_EQ(askedRange(p, 1, &getId), "0+1000");
    p.answer(getId, source, 0, 1000);
    EXPECT_EQ(answerTo(p, kept), "0 ");
    TwFileChannel::setEventReporter(previous);
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(events.size(), 1u);
    const std::string& line = events[0];
    for (const char* field : {"name=proxy_upload\t", "\tfileid=/tw/5/kept\t", "\tuserid=5\t", "\tsize=1000\t",
                              "\ttransfer_time="})
        EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
}

// The bytes of a range cut off by the peer's close are all stored, however few came since the
// last whole write, so that the next push asks only for what is missing.
TEST_F(FileChannelServingTest, ACutPushKeepsEveryByteItReceived) {
    const int64_t total = 300000;
    const int64_t sent = 100000;  // not a multiple of the write size
    const std::string content = randomBytes(static_cast<size_t>(total), 11);
    const TwString source = clientFile("cut", content);
    const TwPath path = groupPath("cut");
    saveGroup(path, u"!1_5", total);
    {
        ScriptedPeer& p = peer();
        p.push(path, u"!1_5", total, hashOf(source));
        uint32_t getId = 0;
        ASSERT_EQ(askedRange(p, 0, &getId), "0+300000");
        p.answer(getId, source, 0, sent);
        const TwString stored = loadGroup(path)->getFileInfo(u"!1_5")->getStorageKey();
        p.closeChannel(nullptr, true);
        ASSERT_TRUE(test::waitFor([&] { return read(stored) == content.substr(0, sent); })) << read(stored).size();
    }
    ScriptedPeer& again = peer();
    const uint32_t pushId = again.push(path, u"!1_5", total, hashOf(source));
    uint32_t getId = 0;
    ASSERT_EQ(askedRange(again, 0, &getId), "100000+200000");
    again.answer(getId, source, sent, total - sent);
    EXPECT_EQ(answerTo(again, pushId), "0 ");
    EXPECT_EQ(read(loadGroup(path)->getFileInfo(u"!1_5")->getStorageKey()), content);
}

// A local provider whose write commits fail as a storage conflict (status 10).
class ConflictingStorage : public TwLocalStorageProvider {
public:
    class Txn : public TwStorageTxn {
    public:
        Txn(const TwURL& url, int64_t offset, int64_t size) : TwStorageTxn(url, false, offset, size) {}
        bool commit() override {
            TwStorageTxn::commit();
            throw TwStorageException(10, u"conflicting data");
        }
    };
    int createWriteTxn(const TwString& key, const TwString& storageClass, int64_t offset, int64_t size,
                       std::unique_ptr<TwStorageTxn>& outTxn) override {
        std::unique_ptr<TwStorageTxn> plain;
        const int status = TwLocalStorageProvider::createWriteTxn(key, storageClass, offset, size, plain);
        if (status == 0)
            outTxn = std::make_unique<Txn>(plain->getUrl(), offset, size);
        return status;
    }
};

TEST_F(FileChannelServingTest, ACommitThatStorageRefusesAsAConflictKeepsNothing) {
    storage.reset();
    auto* conflicting = new ConflictingStorage;
    conflicting->addFileServerPath(TwPath(dir.tw("store")));
    TwStorageManager::instance()->registerProvider(conflicting);
    struct Unregister {
        ~Unregister() { TwStorageManager::instance()->unregisterProvider(u"local"); }
    } unregister;
    const TwPath path = groupPath("refused");
    saveGroup(path, u"!1_5", 1000);
    ScriptedPeer& p = peer();
    const TwString source = clientFile("src", randomBytes(1000));
    const uint32_t pushId = p.push(path, u"!1_5", 1000, hashOf(source));
    uint32_t getId = 0;
    ASSERT_EQ(askedRange(p, 0, &getId), "0+1000");
    const TwString stored = loadGroup(path)->getFileInfo(u"!1_5")->getStorageKey();
    ASSERT_FALSE(stored.empty());
    p.answer(getId, source, 0, 1000);
    EXPECT_EQ(answerTo(p, pushId), "7 File hash conflict");
    // The answer may go out before the removal and the group's save have finished.
    EXPECT_TRUE(test::waitFor([&] { return !std::filesystem::exists(toUtf8(TwURL(stored).getPath())); }));
    EXPECT_TRUE(test::waitFor([&] { return loadGroup(path)->getFileInfo(u"!1_5")->getStorageKey().empty(); }));
    std::unique_ptr<TwFileGroup> group = loadGroup(path);
    EXPECT_EQ(group->getFileInfo(u"!1_5")->getLocalSize(), 0);
    EXPECT_FALSE(group->getFileInfo(u"!1_5")->isPresentOnServer());
}

// A push whose context has lost its version by the time the bytes are in still gets its answer,
// and the version is free for the next push.
TEST_F(FileChannelServingTest, ACompletedPushWithoutItsVersionIsAnswered) {
    const TwPath path = groupPath("lost");
    saveGroup(path, u"!1_5", 10);
    ScriptedPeer& p = peer();
    const uint32_t pushId = p.push(path, u"!1_5", 10, nullptr);
    ASSERT_EQ(askedRange(p, 0), "0+10");
    TwFileChannel* serving = servingChannelOf<TwFileChannel>(p);
    ASSERT_NE(serving, nullptr);
    auto context = std::make_unique<TwPushRequestContext>(
        std::make_unique<TwFileMsg>(path, u"!1_5", 0, 10, nullptr), static_cast<int32_t>(pushId));
    auto empty = std::make_unique<TwFileGroup>();
    empty->setPath(TwDsId(path));
    context->setFileGroup(std::move(empty));
    ASSERT_TRUE(serving->isReceiveInProgress(path, u"!1_5"));
    serving->notifyUploadTransferComplete(std::move(context), 0, 0, 10, true);
    EXPECT_EQ(answerTo(p, pushId), "3 invalid group");
    EXPECT_FALSE(serving->isReceiveInProgress(path, u"!1_5"));
}

// Content that the bucket already stores is copied on the server instead of sent again; the
// same content in another user's bucket, or stored bytes that differ from their recorded hash,
// are never used.
TEST_F(FileChannelServingTest, APushOfContentItsBucketHoldsNeedsNoBytes) {
    const std::string content = randomBytes(5000, 3);
    const TwString source = clientFile("src", content);
    saveGroup(groupPath("orig"), u"!1_5", 5000, storedFile("orig", "!1_5", content), true, true,
              hashOf(source).get());
    const TwString claimed = clientFile("claimed", randomBytes(5000, 4));
    saveGroup(groupPath("damaged"), u"!1_5", 5000, storedFile("damaged", "!1_5", randomBytes(5000, 5)), true, true,
              hashOf(claimed).get());

    saveGroup(groupPath("copy"), u"!1_5", 5000);
    ScriptedPeer& ann = peer();
    EXPECT_EQ(answerTo(ann, ann.push(groupPath("copy"), u"!1_5", 5000, hashOf(source))), "6 ");
    EXPECT_EQ(ann.requests->count(0), 0u);
    std::unique_ptr<TwFileGroup> group = loadGroup(groupPath("copy"));
    const TwFileInfo* info = group->getFileInfo(u"!1_5");
    EXPECT_TRUE(info->isPresentOnServer());
    EXPECT_EQ(info->getLocalSize(), 5000);
    EXPECT_EQ(hexOf(info->getFileHashEx()), hexOf(hashOf(source).get()));
    EXPECT_EQ(read(info->getStorageKey()), content);
    EXPECT_NE(info->getStorageKey(), loadGroup(groupPath("orig"))->getFileInfo(u"!1_5")->getStorageKey());

    saveGroup(groupPath("fresh"), u"!1_5", 5000);
    ann.push(groupPath("fresh"), u"!1_5", 5000, hashOf(claimed));
    EXPECT_EQ(askedRange(ann, 0), "0+5000");

    saveGroup(groupPath("bobs", 6), u"!1_6", 5000);
    ScriptedPeer& bob = peer(u"bob");
    bob.push(groupPath("bobs", 6), u"!1_6", 5000, hashOf(source));
    EXPECT_EQ(askedRange(bob, 0), "0+5000");
}

// The content a channel has received is reused by its later pushes into the bucket without a
// new search, and an indexed copy whose stored file is gone is passed over.
TEST_F(FileChannelServingTest, ContentPushedEarlierOnTheChannelIsCopiedAndAGoneCopySkipped) {
    const TwString source = clientFile("src", randomBytes(3000, 11));
    ScriptedPeer& p = peer();
    saveGroup(groupPath("first"), u"!1_5", 3000);
    const uint32_t first = p.push(groupPath("first"), u"!1_5", 3000, hashOf(source));
    uint32_t getId = 0;
    ASSERT_EQ(askedRange(p, 0, &getId), "0+3000");
    p.answer(getId, source, 0, 3000);
    ASSERT_EQ(answerTo(p, first), "0 ");

    saveGroup(groupPath("second"), u"!1_5", 3000);
    EXPECT_EQ(answerTo(p, p.push(groupPath("second"), u"!1_5", 3000, hashOf(source))), "6 ");
    EXPECT_EQ(p.requests->count(0), 1u);
    const TwString copied = loadGroup(groupPath("second"))->getFileInfo(u"!1_5")->getStorageKey();
    EXPECT_EQ(read(copied), read(source));

    for (const char* name : {"first", "second"})
        std::filesystem::remove(toUtf8(TwURL(loadGroup(groupPath(name))->getFileInfo(u"!1_5")->getStorageKey()).getPath()));
    saveGroup(groupPath("third"), u"!1_5", 3000);
    const uint32_t third = p.push(groupPath("third"), u"!1_5", 3000, hashOf(source));
    ASSERT_EQ(askedRange(p, 1, &getId), "0+3000");
    p.answer(getId, source, 0, 3000);
    EXPECT_EQ(answerTo(p, third), "0 ");
}

TEST_F(FileChannelServingTest, PushRefusals) {
    const TwString source = clientFile("src", randomBytes(301));
    saveGroup(groupPath("fits"), u"!1_5", 300);
    saveGroup(groupPath("big"), u"!1_5", 301);
    saveGroup(groupPath("replica"), u"!1_5", 10, TwString(), false, false, nullptr, TwDsId(u"/tw/6/orig"));
    // The volume counts the committed usage itself: the one present version, 600 bytes.
    saveGroup(groupPath("present"), u"!1_5", 600, TwString(), true);
    saveGroup(groupPath("bobs", 6), u"!1_6", 10);
    setQuota(1000, 600, 100);
    const std::set<std::string> before = files();
    ScriptedPeer& p = peer();
    struct Case {
        TwPath path;
        const char16_t* key;
        int64_t size;
        std::string answer;
    };
    const Case cases[] = {
        {groupPath("big"), u"!1_5", 301, "1 Quota exceeded"},
        {groupPath("replica"), u"!1_5", 10, "3 replicated file"},
        {groupPath("present"), u"!1_5", 600, "3 already uploaded"},
        {groupPath("missing"), u"!1_5", 10, "3 file info not found"},
        {groupPath("fits"), u"!9_9", 10, "3 invalid group key"},
        {groupPath("fits"), u"!1_5/../../x", 10, "3 invalid group key"},
        {groupPath("fits"), u"signature/..", 10, "3 invalid group key"},
        // A path is normalized as it is read: ".." cannot leave the bucket's checks behind.
        {TwPath(u"/tw/5/../6/bobs"), u"!1_6", 10, "2 access denied"},
        {groupPath("bobs", 6), u"!1_6", 10, "2 access denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.path.getText()) + ":" + toUtf8(c.key));
        EXPECT_EQ(answerTo(p, p.push(c.path, c.key, c.size, hashOf(source))), c.answer);
    }
    EXPECT_EQ(p.requests->count(0), 0u) << "no refused push asks for bytes";
    // 600 + 100 + 300 is not above the limit of 1000.
    p.push(groupPath("fits"), u"!1_5", 300, nullptr);
    EXPECT_EQ(askedRange(p, 0), "0+300");
    // Without a quota record the push cannot be checked.
    ASSERT_EQ(session->removeRecord(TwDsIdManager::instance().getQuotaDsId(5), 0, 0), 0);
    saveGroup(groupPath("noquota"), u"!1_5", 10);
    EXPECT_EQ(answerTo(p, p.push(groupPath("noquota"), u"!1_5", 10, nullptr)), "4 temporary system error");
    // Nothing was written outside the store.
    for (const std::string& file : files())
        if (before.count(file) == 0)
            EXPECT_EQ(file.rfind(dir.native("store") + "/", 0), 0u) << file;
}

TEST_F(FileChannelServingTest, ASecondPushOfTheSameVersionWaitsItsTurn) {
    const std::string content = randomBytes(2000);
    const TwString source = clientFile("src", content);
    const TwPath path = groupPath("twice");
    saveGroup(path, u"!1_5", 2000);
    ScriptedPeer& p = peer();
    const uint32_t first = p.push(path, u"!1_5", 2000, hashOf(source));
    uint32_t getId = 0;
    ASSERT_EQ(askedRange(p, 0, &getId), "0+2000");
    const uint32_t second = p.push(path, u"!1_5", 2000, hashOf(source));
    EXPECT_EQ(answerTo(p, second), "3 in progress");
    p.answer(getId, source, 0, 2000);
    EXPECT_EQ(answerTo(p, first), "0 ");
}

TEST_F(FileChannelServingTest, AZeroByteVersionIsStoredAndServed) {
    const TwString source = clientFile("empty", "");
    const TwPath path = groupPath("empty");
    saveGroup(path, u"!1_5", 0);
    ScriptedPeer& p = peer();
    const uint32_t pushId = p.push(path, u"!1_5", 0, hashOf(source));
    uint32_t getId = 0;
    ASSERT_EQ(askedRange(p, 0, &getId), "0+0");
    p.answer(getId, source, 0, 0);
    EXPECT_EQ(answerTo(p, pushId), "0 ");
    auto bytes = std::make_shared<std::string>("x");
    bytes->clear();
    EXPECT_EQ(answerTo(p, p.get(path, u"!1_5", 0, 0, bytes)), "0 ");
    EXPECT_EQ(*bytes, "");
}

TEST_F(FileChannelServingTest, GetFileChecksTheRequestAgainstTheStoredVersion) {
    const std::string content = randomBytes(1000);
    const TwString key = storedFile("g", "!1_5", content);
    saveGroup(groupPath("g"), u"!1_5", 1000, key, true, true);
    saveGroup(groupPath("nocopy"), u"!1_5", 1000, key, true, false);
    // A stored key outside the store (the peer's own record could name any file).
    const TwString outside = clientFile("secret", "do not serve");
    saveGroup(groupPath("outside"), u"!1_5", 12, outside, true, true);
    saveGroup(groupPath("bobs", 6), u"!1_6", 1000, key, true, true);
    ScriptedPeer& p = peer();
    struct Case {
        TwPath path;
        const char16_t* key;
        int64_t offset;
        int64_t length;
        std::string answer;
        std::string bytes;
    };
    const Case cases[] = {
        {groupPath("g"), u"!1_5", 0, 1000, "0 ", content},
        {groupPath("g"), u"!1_5", 250, 500, "0 ", content.substr(250, 500)},
        {groupPath("g"), u"!1_5", 0, 1001, "3 invalid request length/offset", ""},
        {groupPath("g"), u"!1_5", 1000, 0, "3 invalid offset", ""},
        {groupPath("g"), u"!1_5", -1, 10, "3 invalid offset -1", ""},
        {groupPath("g"), u"!1_5", -7, 10, "3 invalid offset -1", ""},
        {groupPath("g"), u"!1_5", 900, -1, "0 ", content.substr(900)},
        {groupPath("g"), u"!1_5", 10, -5, "3 invalid request length/offset", ""},
        {groupPath("g"), u"!1_5", 10, std::numeric_limits<int64_t>::max(), "3 invalid request length/offset", ""},
        {groupPath("g"), u"!1_5/../x", 0, 10, "3 invalid group key", ""},
        {TwPath(u"/tw/5/../6/bobs"), u"!1_6", 0, 10, "2 access denied", ""},
        {groupPath("nocopy"), u"!1_5", 0, 10, "3 file not available", ""},
        {groupPath("outside"), u"!1_5", 0, 12, "3 file not available", ""},
        {groupPath("missing"), u"!1_5", 0, 10, "3 FileInfo not found", ""},
        {groupPath("bobs", 6), u"!1_6", 0, 10, "2 access denied", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.path.getText()) + ":" + toUtf8(c.key) + " " + std::to_string(c.offset) + "+" +
                     std::to_string(c.length));
        auto bytes = std::make_shared<std::string>();
        EXPECT_EQ(answerTo(p, p.get(c.path, c.key, c.offset, c.length, bytes)), c.answer);
        EXPECT_EQ(*bytes, c.bytes);
    }
}

TEST_F(FileChannelServingTest, OnDemandRenditionComesFromTheBaseUrlWithTheKeyEncoded) {
    const TwString key = storedFile("k", "!1_5", "stored bytes");
    saveGroup(groupPath("k"), u"!1_5", 12, key, true, true);
    // The file device takes the whole URL as the file's name: the rendition lies there.
    dir.write("kopra.bin?sk=" + toUtf8(key).substr(0, 0) + encoded(key) + "&w=1", "rendition");
    test::configureFrom(*TwFileChannelConfig::instance(),
                        u"<config><kopra_on_demand base_url=\"file://" + dir.tw("kopra.bin") + u"\"/></config>", false);
    EXPECT_EQ(toUtf8(twfilechannel::assembleKopraUrl(u"file:///s/a b&sk=x", u"w=1&h=a b")),
              toUtf8(u"file://" + dir.tw("kopra.bin")) + "?sk=file%3A%2F%2F%2Fs%2Fa%20b%26sk%3Dx&w=1&h=a%20b");
    EXPECT_TRUE(twfilechannel::assembleKopraUrl(key, u"w=1&sk=other").empty());
    ScriptedPeer& p = peer();
    auto bytes = std::make_shared<std::string>();
    EXPECT_EQ(answerTo(p, p.get(groupPath("k"), u"!1_5", 0, -1, bytes, 1, u"w=1")), "0 ");
    EXPECT_EQ(*bytes, "rendition");
    for (auto [length, query] : {std::pair<int64_t, const char16_t*>{10, u"w=1"}, {-1, u"sk=file:///etc/passwd"},
                                 {-1, u""}}) {
        auto none = std::make_shared<std::string>();
        EXPECT_EQ(answerTo(p, p.get(groupPath("k"), u"!1_5", 0, length, none, 1, query)).substr(0, 2), "3 ");
        EXPECT_EQ(*none, "");
    }
    test::configureFrom(*TwFileChannelConfig::instance(), u"<config/>", false);
}

}  // namespace
