// Writes the seed corpora of the fuzz targets: fuzz_seeds <corpus directory>.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwAuthToken.h"
#include "TwEmptyMessage.h"
#include "TwHandshakeRecords.h"
#include "TwMessage.h"
#include "TwPath.h"
#include "TwRecord.h"
#include "TwRedirectInfo.h"
#include "TwRelayServerFuzz.h"
#include "TwValue.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string s_root;

void save(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = s_root + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

template <class Write>
Bytes written(Write write) {
    TwBufChain chain(true, 64);
    {
        TwBufCursor w(chain);
        write(w);
    }
    TwBufCursor r(chain);
    Bytes out(static_cast<size_t>(r.remaining()));
    r.readExact(out.data(), out.size());
    return out;
}

// A record with a field of every value kind and a nested record.
TwRecord richRecord() {
    TwRecord r;
    r.getOrAddField("count").setValue(TwValue(int32_t(-7)), 0);
    r.getOrAddField("big").setValue(TwValue(uint64_t(1) << 40), 0);
    r.getOrAddField("flag").setValue(TwValue(true), 1);
    r.getOrAddField("name").setValue(TwValue(u"caf\u00e9 \U0001F600"), 0);
    r.getOrAddField("path").setValue(TwValue(TwPath(u"/a/b/../c")), 0);
    const uint8_t bytes[] = {0, 1, 2, 0xFF};
    r.getOrAddField("hash").setValue(TwValue(bytes, 4), 0);
    r.getOrAddField("none").setValue(TwValue(), 0);
    TwRecordField nested = r.getOrAddField("inner");
    nested.makeRecord(2);
    TwRecord view(TwRecord::noStorage);
    nested.openRecord(view);
    view.getOrAddField("x").setValue(TwValue(int32_t(1)), 0);
    TwRevision rev;
    rev.master = {3, 4};
    rev.current = {0, 5};
    view.findField("x").setRevision(rev);
    r.compact();
    return r;
}

Bytes recordBytes(const TwRecord& r) {
    return written([&](TwBufCursor& w) { r.writeObject(w); });
}

Bytes message(const char16_t* type, uint32_t flags, const TwRecord* record, uint64_t fileLength = 0,
              const char16_t* status = u"") {
    TwMessageHeader h;
    h.init(3, static_cast<int32_t>(flags), 17, type, 0, status);
    const Bytes body = record ? recordBytes(*record) : Bytes();
    h.setRecordLength(static_cast<uint32_t>(body.size()));
    h.setFileLength(fileLength);
    Bytes out = written([&](TwBufCursor& w) { h.writeObject(w); });
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes withPrefix(uint8_t mode, uint8_t chunk, const Bytes& stream) {
    Bytes out = {mode, chunk};
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

TwByteString byteString(const char* text, uint32_t n) {
    auto b = std::make_shared<TwContigBuf>();
    b->assign(text, n);
    return b;
}

// The handshake's bodies, each with every field set.
std::vector<std::unique_ptr<TwObject>> handshakeBodies() {
    std::vector<std::unique_ptr<TwObject>> out;
    auto hello = std::make_unique<TwHelloRequest>();
    hello->username = u"ann@example.com";
    hello->domain = u"example.com";
    hello->agentInfo.setKey(u"tarnwick.agent");
    hello->agentInfo.setName(u"desktop");
    hello->agentInfo.setVersion(TwVersion(5, 2, 1, 7));
    hello->agentInfo.setHostInfo(u"linux");
    out.push_back(std::move(hello));
    auto response = std::make_unique<TwHelloResponse>();
    response->heartbeatInterval = 30;
    response->hashAlgorithm = 3;
    response->salt = byteString("NaCl", 4);
    response->nonce = byteString("0123456789abcdef", 16);
    response->agentInfo.setUpdateStatus(TwCapability::OK);
    response->result = TW_LOGIN_FAILED_REDIRECTION_NEEDED;
    response->redirectionEndPoint = TwRedirectionEndPoint(u"pod2.example", 443, -1, true);
    out.push_back(std::move(response));
    auto auth = std::make_unique<TwAuthenticationRequest>();
    auth->hash = byteString("01234567890123456789", 20);
    auth->twofahash = byteString("abcdefghijklmnopqrst", 20);
    out.push_back(std::move(auth));
    auto authResponse = std::make_unique<TwAuthResponse>();
    authResponse->userId = 42;
    authResponse->displayName = u"Ann";
    authResponse->metdataGeneration = 9;
    authResponse->stime = 1700000000;
    out.push_back(std::move(authResponse));
    auto create = std::make_unique<TwCreateChanState>();
    create->channelID = 3;
    create->objectType = u"TwFileChannel";
    out.push_back(std::move(create));
    auto token = std::make_unique<TwAuthToken>(u"example.com", u"Ann", 42, 4, u"10.0.0.9", u"desktop");
    out.push_back(std::move(token));
    out.push_back(std::make_unique<TwRedirectInfo>(u"pod2.example", 443, 3600, true));
    return out;
}

void handshakeSeeds() {
    const char16_t* const types[] = {u"tw.hello", u"tw.hello", u"tw.auth", u"tw.auth", u"tw.createchannel",
                                     u"tw.data", u"tw.data"};
    const char* const names[] = {"hello-request", "hello-response", "auth-request", "auth-response",
                                 "create-channel", "auth-token", "redirect-info"};
    size_t i = 0;
    for (auto& body : handshakeBodies()) {
        TwMessage m(0, *body, types[i], i % 2 ? TwMessageHeader::FLAG_RESPONSE : 0, static_cast<int32_t>(i + 1), 0,
                    u"");
        const Bytes bytes = written([&](TwBufCursor& w) { m.writeObject(w); });
        save("message_reader", names[i], withPrefix(static_cast<uint8_t>(i % 4), static_cast<uint8_t>(i * 7), bytes));
        save("record_reader", names[i], recordBytes(*m.getRecord()));
        ++i;
    }
}

void messageSeeds() {
    TwRecord empty;
    empty.setObjectType(TwObjectType(u"TwEmptyMessage"));
    empty.compact();
    const TwRecord rich = richRecord();
    const Bytes hello = message(u"tw.hello", 0, &empty);
    save("message_reader", "hello-whole", withPrefix(0, 0, hello));
    save("message_reader", "hello-bytewise", withPrefix(1, 3, hello));
    save("message_reader", "rich-split", withPrefix(2, 40, message(u"tw.data", 1, &rich, 0, u"ok")));

    // A file response with its bytes, then a message without a body, then a heartbeat.
    Bytes stream = message(u"tw.file", TwMessageHeader::FLAG_RESPONSE | TwMessageHeader::FLAG_FILE, &rich, 10);
    const Bytes file = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    stream.insert(stream.end(), file.begin(), file.end());
    const Bytes bare = message(u"tw.proto.close", 0, nullptr);
    stream.insert(stream.end(), bare.begin(), bare.end());
    const Bytes beat = message(u"tw.heartbeat", 0, &empty);
    stream.insert(stream.end(), beat.begin(), beat.end());
    save("message_reader", "file-stream", withPrefix(3, 1, stream));

    // Two options that the header length counts.
    Bytes opts = message(u"t", 0, &empty);
    const size_t count = 38 + 2 + 1 - 2;  // option count sits before the body
    const Bytes options = {1, 'k', 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0};
    opts.insert(opts.begin() + count + 2, options.begin(), options.end());
    opts[count + 1] = 2;
    opts[5] = static_cast<uint8_t>(opts[5] + options.size());
    save("message_reader", "options", withPrefix(0, 9, opts));

    Bytes tag = hello;
    tag[0] = 'X';
    save("message_reader", "bad-tag", withPrefix(0, 0, tag));
    Bytes version = hello;
    version[2] = 4;
    save("message_reader", "bad-version", withPrefix(1, 0, version));
    Bytes shortHeader = hello;
    shortHeader[5] = 17;
    save("message_reader", "bad-header-length", withPrefix(0, 0, shortHeader));
    Bytes longHeader = hello;
    longHeader[5] = static_cast<uint8_t>(longHeader[5] + 3);
    save("message_reader", "header-length-past-fields", withPrefix(2, 5, longHeader));
    Bytes hugeRecord = hello;
    hugeRecord[6] = 0x7F;
    save("message_reader", "huge-record-length", withPrefix(0, 0, hugeRecord));
}

void recordSeeds() {
    TwRecord plain;
    plain.compact();
    save("record_reader", "empty", recordBytes(plain));
    save("record_reader", "rich", recordBytes(richRecord()));
}

void codecSeeds() {
    // Compact numbers at their borders, then strings of one-, two- and three-byte units and a
    // surrogate pair in both of its forms.
    Bytes payload = written([](TwBufCursor& w) {
        for (uint64_t v : {252ull, 253ull, 65535ull, 65536ull, 4294967295ull, 4294967296ull})
            w.writeCompact(v);
        w.writeString(u"");
        w.writeString(u"a\u00e9\u20ac\U0001F600");
        const uint8_t fourByte[] = {4, 0xF0, 0x9F, 0x98, 0x80};
        w.write(fourByte, sizeof fourByte);
        const uint8_t broken[] = {3, 0xE2, 0x28, 0xA1};
        w.write(broken, sizeof broken);
        w.writeU16(0x1234);
        w.writeU32(0xDEADBEEF);
        w.writeU64(0x0102030405060708ull);
    });
    const Bytes ops = {4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 1, 2, 3, 0x17, 0x18, 0x26, 0x39, 0};
    Bytes input = {static_cast<uint8_t>(ops.size())};
    input.insert(input.end(), ops.begin(), ops.end());
    input.insert(input.end(), payload.begin(), payload.end());
    save("buf_codec", "borders", input);
    // A string whose count runs past the data.
    save("buf_codec", "long-count", {2, 5, 5, 253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x'});
}

// A version record of a file group: its predecessor, synced and as the volume's own link.
TwRecord versionRecord(const char16_t* previous, bool local) {
    TwRecord v;
    v.set("present_on_server", true, 0);
    v.set("previous_key", TwString(previous), 0);
    if (local && *previous)
        v.set("local_previous_key", TwString(previous), TwRecordField::LOCAL);
    v.set("storage_key", TwString(u"file:///store/v"), 0);
    return v;
}

void fileGroupSeeds() {
    TwRecord chain;
    TwRecord map;
    map.set("!7_10", versionRecord(u"", true), 0);
    map.set("!7_11", versionRecord(u"!7_10", true), 0);
    map.set("!7_12", versionRecord(u"!7_11", true), 0);
    chain.set("global_map", map, 0);
    chain.set("last_key", TwString(u"!7_12"), TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED);
    TwRecord pruned;
    pruned.set("7", int64_t(9), 0);
    chain.set("pruned_versions", pruned, 0);
    save("file_group", "chain", recordBytes(chain));

    TwRecord heads;
    TwRecord versions;
    versions.set("!1_1", versionRecord(u"", false), 0);
    versions.set("!1_2", versionRecord(u"!1_1", false), 0);
    versions.set("!2_1", versionRecord(u"!1_1", false), 0);
    versions.set("!3_1", versionRecord(u"!1_1", false), 0);
    heads.set("global_map", versions, 0);
    heads.set("last_key", TwString(u"!1_2"), TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED);
    save("file_group", "branches", recordBytes(heads));

    // A bare map: keys that only look like file keys, an entry that is no record and a cycle.
    TwRecord hostile;
    hostile.set("!7_", versionRecord(u"", false), 0);
    hostile.set("!-1_2", versionRecord(u"!7_", false), 0);
    hostile.set("!7_3", TwString(u"not a record"), 0);
    hostile.set("!7_1", versionRecord(u"!7_2", true), 0);
    hostile.set("!7_2", versionRecord(u"!7_1", true), 0);
    hostile.set("delta", versionRecord(u"", false), 0);
    save("file_group", "hostile-keys", recordBytes(hostile));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    s_root = argv[1];
    mkdir(s_root.c_str(), 0755);
    messageSeeds();
    handshakeSeeds();
    recordSeeds();
    codecSeeds();
    fileGroupSeeds();
    for (const auto& seed : twFuzzRelayServerSeeds())
        save("relay_server", seed.first, seed.second);
    return 0;
}
