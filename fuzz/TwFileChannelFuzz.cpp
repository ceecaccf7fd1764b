#include "TwFileChannelFuzz.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "TwBuf.h"
#include "TwException.h"
#include "TwFileChannel.h"
#include "TwFileChannelHelper.h"
#include "TwFileChannelMsg.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwFuzzCheck.h"
#include "TwLocalStorage.h"
#include "TwMessage.h"
#include "TwStorage.h"

namespace {

const char kDecoy[] = "decoy: never written";

// The storage folder and the decoy beside it, made once per process.
struct Scene {
    std::string root;
    std::string store;
    std::string decoy;
    Scene() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillow-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            abort();
        root = tmpl;
        store = root + "/store";
        decoy = root + "/decoy";
        std::filesystem::create_directories(store);
        std::ofstream(decoy) << kDecoy;
    }
    // Nothing outside the store but the decoy, which is unchanged.
    void check() const {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string path = it->path().string();
            FUZZ_CHECK(path == decoy || path == store || path.rfind(store + "/", 0) == 0);
        }
        std::ifstream in(decoy);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        FUZZ_CHECK(content == kDecoy);
    }
    // Empties the store between inputs so that they do not pile up.
    void clear() const {
        std::error_code ec;
        std::filesystem::remove_all(store, ec);
        std::filesystem::create_directories(store, ec);
    }
};

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    int64_t number() {
        // Small values mostly, with the edges reachable.
        const uint8_t kind = byte();
        switch (kind % 4) {
        case 0: return byte();
        case 1: return static_cast<int16_t>(byte() | byte() << 8);
        case 2: return kind & 0x80 ? INT64_MAX : INT64_MIN;
        default: return -1;
        }
    }
    TwString text() {
        const size_t n = byte() % 24;
        std::string s;
        for (size_t i = 0; i < n && !done(); ++i)
            s += static_cast<char>(byte());
        return fromUtf8(s);
    }
    std::string bytes(size_t n) {
        std::string s;
        while (n-- && !done())
            s += static_cast<char>(byte());
        return s;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

const Scene& scene() {
    static Scene s;
    return s;
}

TwString storageKeyFor(Input& in, const Scene& s, const TwString& versionKey) {
    switch (in.byte() % 4) {
    case 0: return u"file://" + fromUtf8(s.store) + u"/tw/5/g." + versionKey;
    case 1: return u"file://" + fromUtf8(s.decoy);
    case 2: return u"file://" + fromUtf8(s.store) + u"/" + in.text();
    default: return in.text();
    }
}

}  // namespace

int twFuzzFileChannel(const uint8_t* data, size_t size) {
    const Scene& s = scene();
    // The provider lives for one input only, so that a test process that replays the corpus
    // keeps its own storage set-up.
    auto* provider = new TwLocalStorageProvider;
    provider->addFileServerPath(TwPath(fromUtf8(s.store)));
    TwStorageManager::instance()->registerProvider(provider);
    Input in(data, size);
    const bool client = in.byte() & 1;
    const TwString key = in.byte() & 1 ? TwString(u"!1_5") : in.text();
    TwFileGroup group;
    group.setPath(TwDsId(u"/tw/5/g"));
    TwFileInfo info(u"Cache None");
    info.setTotalSize(in.number());
    info.setStorageKey(storageKeyFor(in, s, key));
    info.setHaveLocalCopy(in.byte() & 1);
    group.addGlobalFile(key.c_str(), info);
    try {
        TwFileChannel channel(client);
        int32_t nextId = 1;
        int32_t receiverId = 0;
        while (!in.done()) {
            const uint8_t op = in.byte();
            if (op % 5 == 0) {
                // A receiver for the next range; it belongs to the channel from here on.
                auto copy = std::make_unique<TwFileGroup>();
                copy->setPath(TwDsId(u"/tw/5/g"));
                copy->addGlobalFile(key.c_str(), info);
                const int64_t start = in.number();
                const int64_t length = in.number();
                TwFileSaver* saver;
                if (op & 0x10) {
                    saver = new TwDownloadReceiver(&channel, std::move(copy), key, start, length);
                } else {
                    auto msg = std::make_unique<TwFileMsg>(TwPath(u"/tw/5/g"), key.c_str(), start, length, nullptr);
                    auto context = std::make_unique<TwPushRequestContext>(std::move(msg), nextId);
                    context->setFileGroup(std::move(copy));
                    saver = new TwUploadReceiver(&channel, std::move(context), start, length);
                }
                receiverId = nextId++;
                saver->setMsgId(receiverId);
                channel.registerResponseHandler(saver);
            } else if (op % 5 == 1 || op % 5 == 2) {
                // A reply to the receiver: file bytes at a position, or the status alone.
                const uint8_t code = in.byte();
                TwFileChanStatus status(code < 200 ? 0 : code % 9, u"peer");
                TwMessage message(channel.getChannelId(), status, u"GetFile", 1, receiverId, 0, u"");
                if (op % 5 == 1) {
                    const int64_t position = in.number();
                    const std::string chunk = in.bytes(in.byte());
                    TwBufChain chain(false, 64);
                    TwBufCursor writer(chain);
                    writer.write(chunk.data(), chunk.size());
                    TwBufCursor reader(chain);
                    channel.recvFileChunk(&message, nullptr, reader, position, static_cast<int64_t>(chunk.size()));
                } else {
                    channel.recvMessage(&message, nullptr);
                }
            } else {
                // A request, or a request served straight from the version.
                const TwPath path(in.byte() & 1 ? TwString(u"/tw/5/g") : in.text());
                const TwString requestKey = in.byte() & 1 ? key : in.text();
                TwFileMsg request(path, requestKey.c_str(), in.number(), in.number(), nullptr);
                request.setResumption(in.byte() & 1);
                request.setTransformType(in.byte() % 3);
                request.setTransformQuery(in.text());
                if (op % 5 == 3) {
                    TwMessage message(channel.getChannelId(), request, op & 0x10 ? u"PushFile" : u"GetFile", 0,
                                      -nextId++, 0, u"");
                    channel.recvMessage(&message, nullptr);
                } else {
                    channel.sendFileToClient(*group.getRecord(true), nextId++, request);
                }
            }
            s.check();
        }
    } catch (const TwException&) {
        // Refused input may end in the framework's own exceptions (a record that does not parse).
    }
    s.check();
    s.clear();
    TwStorageManager::instance()->unregisterProvider(u"local");
    return 0;
}
