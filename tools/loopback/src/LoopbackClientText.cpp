#include "LoopbackClientText.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "TwByteSpan.h"
#include "TwPath.h"
#include "TwRecord.h"
#include "TwString.h"

namespace loopback {

namespace {

bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 20)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > max)
        return false;
    out = value;
    return true;
}

bool parseSigned(const std::string& text, int64_t& out) {
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (!parseUnsigned(negative ? text.substr(1) : text, limit, magnitude))
        return false;
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

const char* const kHex = "0123456789abcdef";
const char* const kUpperHex = "0123456789ABCDEF";

std::string hexOf(const uint8_t* bytes, size_t length) {
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

bool isClientLocal(const TwRecordField& field) { return (field.flags() & TwRecordField::LOCAL) != 0; }

// The saved login's password hash, salt and second-factor id are never shown.
bool isCredential(const std::string& name) { return name == "pwdhash" || name == "pwdsalt" || name == "twofaid"; }

std::string formatNested(const TwRecord& record) {
    std::string out = "{";
    bool first = true;
    for (auto it = record.begin(); it != record.end(); ++it) {
        const TwRecordField& field = it.current();
        if (isClientLocal(field) || isCredential(field.name()))
            continue;
        if (!first)
            out += ',';
        first = false;
        out += escapeDumpText(field.name()) + "=" + formatFieldValue(field);
    }
    return out + "}";
}

}  // namespace

bool parseClientOptions(int argc, char** argv, ClientOptions& out, std::string& error) {
    std::map<std::string, std::string*> slots = {
        {"--ca", &out.caFile},         {"--user", &out.user},       {"--password", &out.password},
        {"--workspace", &out.workspace}, {"--data", &out.dataDir},
    };
    std::string server;
    slots["--server"] = &server;
    std::string maxUploads;
    slots["--max-uploads"] = &maxUploads;
    std::map<std::string, bool> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i] ? argv[i] : "";
        auto slot = slots.find(name);
        if (slot == slots.end()) {
            error = "unknown argument " + name;
            return false;
        }
        if (seen[name]) {
            error = "option " + name + " given twice";
            return false;
        }
        if (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1]) {
            error = "option " + name + " needs a value";
            return false;
        }
        seen[name] = true;
        *slot->second = argv[++i];
    }
    for (const auto& slot : slots) {
        if (!seen[slot.first] && slot.first != "--max-uploads") {
            error = "missing option " + slot.first;
            return false;
        }
    }
    const size_t colon = server.rfind(':');
    uint64_t port = 0;
    if (colon == std::string::npos || colon == 0 || !parseUnsigned(server.substr(colon + 1), 65535, port) ||
        port == 0) {
        error = "--server wants <host>:<port>, not " + server;
        return false;
    }
    out.host = server.substr(0, colon);
    out.port = static_cast<uint16_t>(port);
    uint64_t user = 0;
    if (!parseUnsigned(out.user, INT32_MAX, user) || user == 0) {
        error = "--user wants a user id (a positive decimal number), not " + out.user;
        return false;
    }
    uint64_t limit = 1;
    if (seen["--max-uploads"] && (!parseUnsigned(maxUploads, INT32_MAX, limit) || limit == 0)) {
        error = "--max-uploads wants a positive decimal number, not " + maxUploads;
        return false;
    }
    out.maxUploads = static_cast<uint32_t>(limit);
    return true;
}

std::string xmlAttribute(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string clientConfigXml(const ClientOptions& o) {
    const std::string data = xmlAttribute(o.dataDir);
    std::string xml = "<config>";
    xml += "<log_manager level=\"info\"><appender type=\"file\" file_name=\"" + data + "/client.log\"/></log_manager>";
    // Only the given CA is trusted, and the server's certificate must name the host.
    xml += "<ssl cacerts=\"" + xmlAttribute(o.caFile) + "\" strict_client=\"true\"/>";
    xml += "<volume_manager><local_volume mount_point=\"/\" server=\"false\"/></volume_manager>";
    xml += "<sync_manager><sync_server hostname=\"" + xmlAttribute(o.host) + "\" port=\"" + std::to_string(o.port) +
           "\" ssl=\"true\"/></sync_manager>";
    xml += "<file_cache enabled=\"true\"/>";
    xml += "</config>";
    return xml;
}

bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"')
                quoted = false;
            else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                word += line[++i];
            else
                word += c;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            inWord = true;
            if (c == '"')
                quoted = true;
            else
                word += c;
        }
    }
    if (quoted) {
        error = "unterminated quote";
        return false;
    }
    if (inWord)
        words.push_back(word);
    return true;
}

bool parseFieldAssignment(const std::string& word, FieldAssignment& out, std::string& error) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = "field wants <name>=<value>: " + word;
        return false;
    }
    out.name = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    std::string prefix;
    if (value.size() >= 2 && value[1] == ':' && std::string("iubps").find(value[0]) != std::string::npos) {
        prefix = value.substr(0, 1);
        value = value.substr(2);
    }
    out.text = value;
    if (prefix == "i") {
        int64_t v = 0;
        if (!parseSigned(value, v)) {
            error = "not a signed integer: " + value;
            return false;
        }
        out.value = TwValue(static_cast<long long>(v));
    } else if (prefix == "u") {
        uint64_t v = 0;
        if (!parseUnsigned(value, UINT64_MAX, v)) {
            error = "not an unsigned integer: " + value;
            return false;
        }
        out.value = TwValue(static_cast<unsigned long long>(v));
    } else if (prefix == "b") {
        if (value != "true" && value != "false") {
            error = "not true or false: " + value;
            return false;
        }
        out.value = TwValue(value == "true");
    } else if (prefix == "p") {
        if (value.empty() || value[0] != '/') {
            error = "not an absolute path: " + value;
            return false;
        }
        out.value = TwValue(TwPath(fromUtf8(value), u'/'));
    } else {
        out.value = TwValue(value);
    }
    return true;
}

bool parseMembership(const std::string& text, MembershipArgument& out, std::string& error) {
    const size_t first = text.find(':');
    if (first == std::string::npos || first == 0 || text[0] != '/') {
        error = "membership wants <owner dsid>:<vector name>[:<rank>]: " + text;
        return false;
    }
    out.owner = text.substr(0, first);
    std::string rest = text.substr(first + 1);
    const size_t second = rest.find(':');
    out.rank = 0;
    if (second != std::string::npos) {
        uint64_t rank = 0;
        if (!parseUnsigned(rest.substr(second + 1), UINT32_MAX, rank)) {
            error = "membership rank is not an unsigned number: " + rest.substr(second + 1);
            return false;
        }
        out.rank = static_cast<uint32_t>(rank);
        rest = rest.substr(0, second);
    }
    if (rest.empty()) {
        error = "membership without a vector name: " + text;
        return false;
    }
    out.vector = rest;
    return true;
}

std::string escapeDumpText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f || c == '%' || c == '=' || c == '{' || c == '}' || c == ',') {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string formatFieldValue(const TwRecordField& field) {
    if (field.valueType() == TwValue::TYPE_RECORD) {
        TwRecord nested(TwRecord::noStorage);
        if (!field.getRecord(nested))
            return "{}";
        return formatNested(nested);
    }
    TwValue value;
    if (!field.getValue(value))
        return "null";
    switch (value.getType()) {
    case TwValue::TYPE_INT: {
        int64_t v = 0;
        value.getInt64(v);
        return std::to_string(v);
    }
    case TwValue::TYPE_UINT: {
        uint64_t v = 0;
        value.getUInt64(v);
        return std::to_string(v);
    }
    case TwValue::TYPE_BOOL: {
        bool v = false;
        value.getBool(v);
        return v ? "true" : "false";
    }
    case TwValue::TYPE_STRING: {
        std::string v;
        value.getString(v);
        return escapeDumpText(v);
    }
    case TwValue::TYPE_PATH: {
        TwPath v;
        value.getPath(v);
        return escapeDumpText(toUtf8(v.getText()));
    }
    case TwValue::TYPE_BINARY: {
        TwByteSpan bytes;
        value.getBinary(bytes);
        return "x:" + hexOf(bytes.data, bytes.length);
    }
    default:
        return "null";
    }
}

std::string formatRecordFields(const TwRecord& record) {
    std::string out;
    for (auto it = record.begin(); it != record.end(); ++it) {
        const TwRecordField& field = it.current();
        const std::string name = field.name();
        if (name == "p" || name == "ch")
            continue;
        if ((isClientLocal(field) && name != "last_key") || isCredential(name))
            continue;
        out += " " + escapeDumpText(name) + "=" + formatFieldValue(field);
    }
    return out;
}

namespace {

// Fills the buffer from the descriptor as far as the file goes: the count, or -1 on an error.
ssize_t readFull(int fd, std::vector<char>& buffer) {
    size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

std::string sha1OfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        return std::string();
    // A large file's next piece is read while the one before is hashed; a small one is read at once.
    const size_t piece = size_t(4) << 20;
    struct stat st {};
    const size_t size = ::fstat(fd, &st) == 0 && st.st_size >= 0 ? static_cast<size_t>(st.st_size) : piece;
    std::vector<char> current(std::min(piece, size + 1));
    std::vector<char> next;
    ssize_t got = readFull(fd, current);
    while (got > 0) {
        std::future<ssize_t> ahead;
        const bool more = static_cast<size_t>(got) == current.size();
        if (more) {
            next.resize(current.size());
            ahead = std::async(std::launch::async, [fd, &next] { return readFull(fd, next); });
        }
        const bool hashed = EVP_DigestUpdate(ctx.get(), current.data(), static_cast<size_t>(got)) == 1;
        const ssize_t following = more ? ahead.get() : 0;
        if (!hashed)
            return std::string();
        got = following;
        current.swap(next);
    }
    if (got < 0)
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return std::string();
    return hexOf(digest, length);
}

}  // namespace loopback
