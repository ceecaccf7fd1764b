#include "TwNtlmTestSupport.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace twtest {

namespace {

OSSL_LIB_CTX* libraryContext() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "legacy");
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    return ctx;
}

uint32_t le16(const std::vector<uint8_t>& m, size_t at) { return m[at] | (m[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t>& m, size_t at) { return le16(m, at) | (le16(m, at + 2) << 16); }

void put16(std::vector<uint8_t>& m, uint32_t v) {
    m.push_back(v & 0xff);
    m.push_back((v >> 8) & 0xff);
}
void put32(std::vector<uint8_t>& m, uint32_t v) {
    put16(m, v & 0xffff);
    put16(m, v >> 16);
}

}  // namespace

std::vector<uint8_t> md4(const std::vector<uint8_t>& data) {
    EVP_MD* md = EVP_MD_fetch(libraryContext(), "MD4", nullptr);
    std::vector<uint8_t> out(16);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    EVP_MD_free(md);
    return out;
}

std::vector<uint8_t> hmacMd5(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(16);
    size_t len = 0;
    EVP_Q_mac(libraryContext(), "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(), data.data(), data.size(),
              out.data(), out.size(), &len);
    return out;
}

std::vector<uint8_t> utf16le(const std::string& ascii) {
    std::vector<uint8_t> out;
    for (unsigned char c : ascii) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> ntlmAvPairs(const std::string& domain, const std::string& server) {
    std::vector<uint8_t> out;
    auto pair = [&](uint32_t id, const std::vector<uint8_t>& value) {
        put16(out, id);
        put16(out, static_cast<uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    };
    pair(2, utf16le(domain));
    pair(1, utf16le(server));
    pair(0, {});
    return out;
}

std::vector<uint8_t> ntlmChallengeMessage(const uint8_t serverChallenge[8], const std::vector<uint8_t>& targetInfo) {
    std::vector<uint8_t> m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    put32(m, 2);
    put16(m, 0);  // target name: none
    put16(m, 0);
    put32(m, 48);
    put32(m, 0x00000201 | (targetInfo.empty() ? 0 : 0x00800000));
    m.insert(m.end(), serverChallenge, serverChallenge + 8);
    m.insert(m.end(), 8, 0);  // reserved
    if (targetInfo.empty())
        return m;  // 40 bytes
    put16(m, static_cast<uint32_t>(targetInfo.size()));
    put16(m, static_cast<uint32_t>(targetInfo.size()));
    put32(m, 48);
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    return m;
}

NtlmAuthenticate parseNtlmAuthenticate(const std::vector<uint8_t>& m) {
    NtlmAuthenticate a;
    a.totalLength = m.size();
    if (m.size() < 64 || std::memcmp(m.data(), "NTLMSSP\0", 8) != 0 || le32(m, 8) != 3)
        return a;
    auto field = [&](size_t at, std::vector<uint8_t>& out) {
        const size_t len = le16(m, at), max = le16(m, at + 2), off = le32(m, at + 4);
        if (len != max || off + len > m.size())
            return false;
        out.assign(m.begin() + off, m.begin() + off + len);
        return true;
    };
    a.flags = le32(m, 60);
    a.sessionKeyLength = le16(m, 52);
    a.sessionKeyOffset = le32(m, 56);
    a.wellFormed = field(12, a.lm) && field(20, a.nt) && field(28, a.domain) && field(36, a.user) &&
                   field(44, a.workstation);
    return a;
}

std::string ntlmServerCheck(const NtlmAuthenticate& m, const std::string& password, const uint8_t serverChallenge[8],
                            const std::vector<uint8_t>& targetInfo) {
    if (!m.wellFormed)
        return "malformed authenticate message";
    if (m.nt.size() < 16 + 28)
        return "NT response too short for NTLMv2";
    // The response key from the user and domain as the message carries them.
    std::vector<uint8_t> identity;
    for (size_t i = 0; i + 1 < m.user.size(); i += 2) {
        identity.push_back(static_cast<uint8_t>(std::toupper(m.user[i])));
        identity.push_back(m.user[i + 1]);
    }
    identity.insert(identity.end(), m.domain.begin(), m.domain.end());
    const std::vector<uint8_t> key = hmacMd5(md4(utf16le(password)), identity);
    std::vector<uint8_t> blob(m.nt.begin() + 16, m.nt.end());
    if (blob[0] != 1 || blob[1] != 1)
        return "blob version is not 1";
    if (std::search(blob.begin(), blob.end(), targetInfo.begin(), targetInfo.end()) == blob.end())
        return "blob lacks the target info";
    std::vector<uint8_t> data(serverChallenge, serverChallenge + 8);
    data.insert(data.end(), blob.begin(), blob.end());
    if (hmacMd5(key, data) != std::vector<uint8_t>(m.nt.begin(), m.nt.begin() + 16))
        return "NTLMv2 proof does not match";
    if (m.lm.size() != 24)
        return "LM response is not 24 bytes";
    if (std::any_of(m.lm.begin(), m.lm.end(), [](uint8_t b) { return b != 0; })) {
        std::vector<uint8_t> lmData(serverChallenge, serverChallenge + 8);
        lmData.insert(lmData.end(), m.lm.begin() + 16, m.lm.end());
        if (hmacMd5(key, lmData) != std::vector<uint8_t>(m.lm.begin(), m.lm.begin() + 16))
            return "LMv2 response does not match";
        if (!std::equal(m.lm.begin() + 16, m.lm.end(), blob.begin() + 16))
            return "LMv2 and NTLMv2 client challenges differ";
    }
    return "";
}

}  // namespace twtest
