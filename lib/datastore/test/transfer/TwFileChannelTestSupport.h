#pragma once
// Two ends of the project on 127.0.0.1 over TLS for the file channel's tests: the serving end
// (the relay tests' endpoint: handshake server, users ann 5, bob 6 and sue 7, a server-mode
// SQLite volume at "/") with a local storage provider on "store/" of the scratch folder, and
// either a real client file channel or a scripted peer that speaks "PushFile" and "GetFile"
// itself and keeps what it receives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "TwBuf.h"
#include "TwDatastoreSession.h"
#include "TwFileChannel.h"
#include "TwFileChannelMsg.h"
#include "TwFileGroup.h"
#include "TwFileHandler.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFileTransferEvents.h"
#include "TwFileTransferListener.h"
#include "TwLocalStorageTestSupport.h"
#include "TwMerkleTreeFileHasher.h"
#include "TwQuota.h"
#include "TwRecordResourceUsage.h"
#include "TwRelayTestSupport.h"
#include "TwSessionTestSupport.h"
#include "TwStorage.h"

namespace filechanneltest {

inline std::string randomBytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// The Merkle root of the stored data of a key.
inline std::unique_ptr<TwMerkleTreeFileHash> hashOf(const TwString& storageKey) {
    std::unique_ptr<TwStorageTxn> txn;
    TwStorageManager::instance()->createReadTxn(storageKey, 0, txn);
    return makeSHA1MerkleTreeFileHasher()->hashFile(*txn);
}

inline std::string hexOf(const TwFileHash* hash) {
    if (!hash)
        return "none";
    std::string out;
    char buf[3];
    for (size_t i = 0; i < hash->getLength(); ++i) {
        snprintf(buf, sizeof buf, "%02x", hash->getData()[i]);
        out += buf;
    }
    return out;
}

// What a client channel told its listener, as text lines, plus the groups it handed over.
class RecordingListener : public TwFileTransferListener, public TwFileTransferQuota {
public:
    void notifyUploadComplete(const TwDsId& path, const TwString& key, TwFileChannel*) override {
        add("upload complete " + toUtf8(path.getText()) + ":" + toUtf8(key));
    }
    void notifyUploadFailed(const TwDsId& path, const TwString& key, uint32_t status, TwFileChannel*) override {
        add("upload failed " + toUtf8(path.getText()) + ":" + toUtf8(key) + " " + std::to_string(status));
    }
    void notifyDownloadComplete(std::unique_ptr<TwFileGroup> group, const TwString& key) override {
        std::lock_guard<std::mutex> g(m_lock);
        groups.push_back(std::move(group));
        addLocked("download complete " + toUtf8(key));
    }
    void notifyDownloadFailed(std::unique_ptr<TwFileGroup>, const TwDsId& path, const TwString& key, bool fatal,
                              uint32_t status) override {
        add("download failed " + toUtf8(path.getText()) + ":" + toUtf8(key) + (fatal ? " fatal " : " ") +
            std::to_string(status));
    }
    void notifyDownloadVersionObsolete(std::unique_ptr<TwFileGroup>, const TwString& key,
                                       std::unique_ptr<TwFileInfo> old) override {
        add("download obsolete " + toUtf8(key) + " size " + std::to_string(old ? old->getTotalSize() : -1));
    }
    void getResourceUsage(const TwRecord& record, int32_t& kind, int64_t& amount) override {
        TwRecordResourceUsage::get(record, kind, amount);
    }
    void notifyFileOverQuota(const TwDsId& path, const TwString& key) override {
        add("over quota " + toUtf8(path.getText()) + ":" + toUtf8(key));
    }

    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::seconds(20), [&] { return lines.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m_lock);
        return lines;
    }

    std::vector<std::string> lines;
    std::vector<std::unique_ptr<TwFileGroup>> groups;

private:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> g(m_lock);
        addLocked(line);
    }
    void addLocked(const std::string& line) {
        lines.push_back(line);
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
};

// The transfer-status events of uploads (0) and downloads (1): "kind done/total[ match]".
class StatusEvents : public TwPlatformEventListener {
public:
    StatusEvents() { TwPlatformEventManager::instance().addListener(this); }
    ~StatusEvents() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent* event, int32_t) override {
        auto* e = dynamic_cast<const TwFileTransferStatusEvent*>(event);
        if (!e || e->status > 1)
            return;
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.push_back(std::to_string(e->status) + " " + std::to_string(e->bytesCurrent) + "/" +
                          std::to_string(e->bytesTotal) + (e->hashMatch ? " match" : ""));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Keeps the bytes of every file reply.
class FileCollector : public TwFileHandler {
public:
    FileCollector(std::shared_ptr<relaytest::ReplyLog> log, std::shared_ptr<std::string> bytes)
        : TwFileHandler(u"GetFile"), m_log(std::move(log)), m_bytes(std::move(bytes)) {}
    void recv(TwMessage* message, TwConnection*) override { m_log->add(message); }
    void recvFileChunk(TwMessage* message, TwConnection*, TwBufCursor& reader, int64_t offset, int64_t count) override {
        std::string piece(static_cast<size_t>(count), '\0');
        if (count)
            reader.readExact(&piece[0], piece.size());
        *m_bytes += piece;
        if (offset + count == static_cast<int64_t>(message->getHeader().getFileLength()))
            m_log->add(message);
    }

private:
    std::shared_ptr<relaytest::ReplyLog> m_log;
    std::shared_ptr<std::string> m_bytes;
};

// A peer that opens a "TwFileChannel" and speaks the protocol itself.
class ScriptedPeer : public TwMessageChannel {
public:
    ScriptedPeer() : log(std::make_shared<relaytest::ReplyLog>()), requests(std::make_shared<relaytest::ReplyLog>()) {
        m_getFile = std::make_unique<relaytest::KeepingRequestHandler>(u"GetFile", requests);
        registerRequestHandler(m_getFile.get());
    }
    ~ScriptedPeer() override {
        leaveLiveSet();
        removeRequestHandler(m_getFile.get());
    }
    TwString typeName() const override { return u"TwFileChannel"; }

    uint32_t push(const TwPath& group, const TwString& key, int64_t total, std::unique_ptr<TwFileHash> hash,
                  bool resumption = true) {
        TwFileMsg body(group, key.c_str(), 0, total, std::move(hash));
        body.setResumption(resumption);
        return static_cast<uint32_t>(sendRequest(new TwMessage(*this, body, u"PushFile", 0, 0, 0, u""),
                                                 new relaytest::KeepingHandler(u"PushFile", log), nullptr, true));
    }
    // Asks for a range; the reply's bytes land in the returned string.
    uint32_t get(const TwPath& group, const TwString& key, int64_t offset, int64_t length,
                 std::shared_ptr<std::string> bytes, uint8_t transform = 0, const TwString& query = TwString()) {
        TwFileMsg body(group, key.c_str(), offset, length, nullptr);
        body.setTransformType(transform);
        body.setTransformQuery(query);
        return static_cast<uint32_t>(sendRequest(new TwMessage(*this, body, u"GetFile", 0, 0, 0, u""),
                                                 new FileCollector(log, std::move(bytes)), nullptr, true));
    }
    // Answers the server's request for bytes from the stored data of a key.
    void answer(uint32_t requestId, const TwString& storageKey, int64_t offset, int64_t length) {
        TwFileChanStatus body(0, u"");
        sendMessage(std::make_unique<TwMessage>(*this, body, storageKey, offset, length, u"GetFile", 1,
                                                static_cast<int32_t>(requestId), 0, u""),
                    nullptr, true);
    }

    std::shared_ptr<relaytest::ReplyLog> log;
    std::shared_ptr<relaytest::ReplyLog> requests;

private:
    std::unique_ptr<TwRequestHandler> m_getFile;
};

inline std::unique_ptr<TwObject> bodyOf(const relaytest::Reply& reply) {
    return reply.body ? twparser::createBody(*reply.body) : nullptr;
}

// The status and description of a reply's TwFileChanStatus: "3 invalid offset".
inline std::string statusOf(const relaytest::Reply& reply) {
    std::unique_ptr<TwObject> body = bodyOf(reply);
    auto* status = dynamic_cast<TwFileChanStatus*>(body.get());
    return status ? std::to_string(status->getStatus()) + " " + toUtf8(status->getDescription()) : "no status";
}

class FileChannelEndpoint : public relaytest::RelayEndpoint {
protected:
    void SetUp() override {
        RelayEndpoint::SetUp();
        storeDir().mkdirs("store");
        dir.mkdirs("client");
        storage = std::make_unique<twtest::LocalStorageScope>(std::initializer_list<TwString>{storeDir().tw("store")});
        session = std::make_unique<TwDatastoreSession>(volume.get(), TwThreadTaskManager::instance());
        session->open(sessiontest::superToken());
        setQuota(1LL << 40, 0, 0);
        setQuota(1LL << 40, 0, 0, 6);
        TwFileTransferQuota::install(&listener);
    }
    void TearDown() override {
        for (auto& peer : m_peers)
            peer->closeChannel(nullptr, false);
        for (auto& channel : m_channels)
            channel->closeChannel(nullptr, false);
        RelayEndpoint::TearDown();
        m_peers.clear();
        m_channels.clear();
        TwFileTransferQuota::install(nullptr);
        session.reset();
        storage.reset();
    }

    void setQuota(int64_t limit, int64_t committed, int64_t external, uint32_t bucket = 5) {
        // The stored record when there is one, so that the save replaces its values.
        std::unique_ptr<TwDatastoreObject> object;
        session->getObject(TwDsIdManager::instance().getQuotaDsId(bucket), object);
        std::unique_ptr<TwResourceMetrics> metrics(dynamic_cast<TwResourceMetrics*>(object.release()));
        if (!metrics) {
            metrics = std::make_unique<TwResourceMetrics>();
            metrics->setPath(TwDsIdManager::instance().getQuotaDsId(bucket));
        }
        metrics->setQuota(TW_RESOURCE_DEFAULT_FILE_STORAGE, limit);
        metrics->setUsage(TW_RESOURCE_COMMITTED_FILE_STORAGE, committed);
        metrics->setExternalUsage(TW_RESOURCE_COMMITTED_EXTERNAL_STORAGE, external);
        ASSERT_EQ(session->saveObject(*metrics, 0), 0);
    }

    // A file of the client's own folder and its key.
    TwString clientFile(const std::string& name, const std::string& content) {
        dir.write("client/" + name, content);
        return u"file://" + dir.tw("client/" + name);
    }
    // A file in the store under the local provider's key of /tw/5/<name> version key.
    TwString storedFile(const std::string& name, const std::string& key, const std::string& content) {
        const std::string relative = "store/tw/5/" + name + "." + key;
        std::filesystem::create_directories(std::filesystem::path(dir.native(relative)).parent_path());
        dir.write(relative, content);
        return u"file://" + dir.tw(relative);
    }
    std::string read(const TwString& storageKey) { return readFile(toUtf8(TwURL(storageKey).getPath())); }

    // Every file below the scratch folder.
    std::set<std::string> files() {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.native("")))
            if (entry.is_regular_file())
                out.insert(entry.path().string());
        return out;
    }

    TwPath groupPath(const std::string& name, uint32_t bucket = 5) {
        return TwPath(u"/tw/" + fromUtf8(std::to_string(bucket)) + u"/" + fromUtf8(name));
    }

    // Saves the group with one version.
    void saveGroup(const TwPath& path, const char16_t* key, int64_t total, const TwString& storageKey = TwString(),
                   bool present = false, bool localCopy = false, const TwFileHash* hash = nullptr,
                   const TwDsId& source = TwDsId()) {
        TwFileGroup group;
        group.setPath(TwDsId(path));
        TwFileInfo info(u"Cache None");
        info.setTotalSize(total);
        info.setLocalSize(-1);
        info.setStorageKey(storageKey);
        info.setPresentOnServer(present);
        info.setHaveLocalCopy(localCopy);
        info.setSourceDsid(source);
        if (auto* merkle = dynamic_cast<const TwMerkleTreeFileHash*>(hash))
            info.setFileHashEx(merkle);
        group.addGlobalFile(key, info);
        group.setLastKey(key);
        ASSERT_EQ(session->saveObject(group, 0), 0);
    }
    std::unique_ptr<TwFileGroup> loadGroup(const TwPath& path) {
        std::unique_ptr<TwDatastoreObject> object;
        if (session->getObject(path, object) != 0)
            return nullptr;
        return std::unique_ptr<TwFileGroup>(dynamic_cast<TwFileGroup*>(object.release()));
    }

    ScriptedPeer& peer(const char16_t* user = u"ann") {
        m_logins.push_back(std::make_unique<nettest::TestLoginHandler>(user, u"pw"));
        m_peers.push_back(std::make_unique<ScriptedPeer>());
        ScriptedPeer& p = *m_peers.back();
        p.setLoginHandler(m_logins.back().get());
        p.setInitiator(true);
        p.connect(tlsEndpoint(), false, false, 0);
        EXPECT_TRUE(test::waitFor([&] { return p.getState() == TwMessageChannel::CHANSTATE_OPEN; }));
        return p;
    }
    TwFileChannel& client(const char16_t* user = u"ann", const TwEndpoint* endpoint = nullptr) {
        m_logins.push_back(std::make_unique<nettest::TestLoginHandler>(user, u"pw"));
        m_channels.push_back(std::make_unique<TwFileChannel>(true));
        TwFileChannel& c = *m_channels.back();
        c.setTransferListener(&listener);
        c.setLoginHandler(m_logins.back().get());
        c.setInitiator(true);
        c.connect(endpoint ? *endpoint : tlsEndpoint(), false, false, 0);
        EXPECT_TRUE(test::waitFor([&] { return c.getState() == TwMessageChannel::CHANSTATE_OPEN; }));
        return c;
    }

    // The n-th request for bytes that the server sent the peer, as "offset+length".
    std::string askedRange(ScriptedPeer& p, size_t n, uint32_t* id = nullptr) {
        if (!p.requests->waitFor(0, n + 1, std::chrono::seconds(10)))
            return "none";
        relaytest::Reply r = p.requests->snapshot()[n];
        std::unique_ptr<TwObject> body = bodyOf(r);
        auto* msg = dynamic_cast<TwFileMsg*>(body.get());
        if (id)
            *id = r.msgId;
        return msg ? std::to_string(msg->getOffset()) + "+" + std::to_string(msg->getBytesRequested()) : "bad";
    }
    // The answer to a request of the peer.
    std::string answerTo(ScriptedPeer& p, uint32_t id) {
        if (!p.log->waitFor(id, 1, std::chrono::seconds(10)))
            return "no answer";
        for (const relaytest::Reply& r : p.log->snapshot())
            if (r.msgId == id)
                return statusOf(r);
        return "no answer";
    }

    // The folder that holds "store/": the scratch folder unless a fixture keeps it elsewhere.
    virtual const ScratchDir& storeDir() const { return dir; }

    RecordingListener listener;
    std::unique_ptr<twtest::LocalStorageScope> storage;
    std::unique_ptr<TwDatastoreSession> session;
    std::vector<std::unique_ptr<ScriptedPeer>> m_peers;
    std::vector<std::unique_ptr<TwFileChannel>> m_channels;
};

}  // namespace filechanneltest
