#include "TwBase64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

namespace {

std::string encode(const uint8_t* bytes, size_t length, size_t lineWidth) {
    std::string out;
    size_t lineLength = 0;
    auto put = [&](char c) {
        out.push_back(c);
        if (++lineLength == lineWidth) {
            out.push_back('\n');
            lineLength = 0;
        }
    };
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = i + 1 < length ? bytes[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? bytes[i + 2] : 0;
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=');
        put(i + 2 < length ? kAlphabet[v & 63] : '=');
    }
    if (lineWidth && lineLength)
        out.push_back('\n');
    return out;
}

}  // namespace

std::string base64EncodeLines(const uint8_t* bytes, size_t length) { return encode(bytes, length, 72); }

std::string base64Encode(const uint8_t* bytes, size_t length) { return encode(bytes, length, 0); }

std::vector<uint8_t> base64Decode(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (c == '=')
            break;
        int v = decodeChar(c);
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

bool base64DecodeStrict(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    std::string chars;
    bool padded = false;
    for (unsigned char c : text) {
        if (c == '=') {
            padded = true;
            break;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (decodeChar(c) < 0)
            break;
        chars.push_back(static_cast<char>(c));
    }
    const size_t rest = chars.size() % 4;
    if (rest == 1 || (rest != 0 && !padded))
        return false;
    out = base64Decode(chars);
    return true;
}
