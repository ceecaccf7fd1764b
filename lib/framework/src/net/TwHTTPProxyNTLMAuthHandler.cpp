#include "TwHTTPProxyNTLMAuthHandler.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "TwBase64.h"
#include "TwLog.h"
#include "TwPlatformSystem.h"
#include "TwPlatformTime.h"
#include "TwPlatformUserCredentials.h"

TW_LOG_CATEGORY(s_log, "framework.connection.proxy");

namespace {

std::atomic<bool> s_useCurrentUser{false};

// MD4 lives in OpenSSL's legacy provider, which the default library context does not load: the
// NTLM digests run in a library context of their own with the legacy and default providers.
OSSL_LIB_CTX* ntlmLibraryContext() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c && (!OSSL_PROVIDER_load(c, "legacy") || !OSSL_PROVIDER_load(c, "default"))) {
            TW_LOG_ERROR(s_log, "NTLM: the OpenSSL legacy provider (MD4) cannot be loaded");
            OSSL_LIB_CTX_free(c);
            c = nullptr;
        }
        return c;
    }();
    return ctx;
}

bool md4(const std::vector<uint8_t>& data, uint8_t out[16]) {
    OSSL_LIB_CTX* ctx = ntlmLibraryContext();
    if (!ctx)
        return false;
    EVP_MD* md = EVP_MD_fetch(ctx, "MD4", nullptr);
    if (!md)
        return false;
    unsigned int len = 0;
    const bool ok = EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) == 1 && len == 16;
    EVP_MD_free(md);
    return ok;
}

bool hmacMd5(const uint8_t* key, size_t keyLength, const std::vector<uint8_t>& data, uint8_t out[16]) {
    OSSL_LIB_CTX* ctx = ntlmLibraryContext();
    if (!ctx)
        return false;
    size_t len = 0;
    return EVP_Q_mac(ctx, "HMAC", nullptr, "MD5", nullptr, key, keyLength, data.data(), data.size(), out, 16, &len) &&
           len == 16;
}

void appendUtf16le(std::vector<uint8_t>& out, const TwString& text) {
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xff));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
}

void putLe16(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    out[offset] = static_cast<uint8_t>(value);
    out[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void putLe32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void putSecurityBuffer(std::vector<uint8_t>& out, size_t offset, size_t length, size_t dataOffset) {
    putLe16(out, offset, static_cast<uint32_t>(length));
    putLe16(out, offset + 2, static_cast<uint32_t>(length));
    putLe32(out, offset + 4, static_cast<uint32_t>(dataOffset));
}

uint32_t le16(const std::vector<uint8_t>& in, size_t offset) {
    return static_cast<uint32_t>(in[offset]) | (static_cast<uint32_t>(in[offset + 1]) << 8);
}

uint32_t le32(const std::vector<uint8_t>& in, size_t offset) {
    return le16(in, offset) | (le16(in, offset + 2) << 16);
}

const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

std::string ntlmAnswer(const std::vector<uint8_t>& message) {
    return "NTLM " + base64Encode(message.data(), message.size());
}

}  // namespace

bool TwNTLMMode::useCurrentUserCredentials() { return s_useCurrentUser.load(); }

void TwNTLMMode::setUseCurrentUserCredentials(bool value) { s_useCurrentUser.store(value); }

TwNTLMModeRecorder::~TwNTLMModeRecorder() = default;

void TwNTLMModeRecorder::preferApplicationCredentials(bool preferApplication) {
    TwNTLMMode::setUseCurrentUserCredentials(!preferApplication);
}

TwHTTPProxyNTLMAuthHandler::TwHTTPProxyNTLMAuthHandler(bool useCurrentUser, TwNTLMModeRecorder* recorder)
    : m_bUseSSPI(useCurrentUser), m_modeRecorder(recorder) {}

TwHTTPProxyNTLMAuthHandler::~TwHTTPProxyNTLMAuthHandler() = default;

bool TwHTTPProxyNTLMAuthHandler::wantChallenge(const std::string& challenge) {
    TwFunctionTrace trace(s_log, "TwHTTPProxyNTLMAuthHandler::wantChallenge");
    const size_t end = challenge.find_first_of(" \t\r\n");
    const std::string word = challenge.substr(0, end);
    return word.size() >= 4 && strncasecmp(word.c_str(), "ntlm", 4) == 0;
}

bool TwHTTPProxyNTLMAuthHandler::handleChallenge(const std::string& challenge, std::string& answer) {
    TwFunctionTrace trace(s_log, "TwHTTPProxyNTLMAuthHandler::handleChallenge");
    TW_LOG_DEBUG2(s_log, "Received NTLM challenge: " << challenge);
    const TwHTTPProxyCredentials* credentials = getCredentials();
    if (!credentials || credentials->getUserName().empty()) {
        m_bUseSSPI = true;
        return handleChallengeSSPI(challenge, answer);
    }
    if (m_bUseSSPI)
        return handleChallengeSSPI(challenge, answer);
    if (challenge.size() != 4) {
        TW_LOG_DEBUG2(s_log, "Received type 2 challenge.");
        const bool ok = handleType2Challenge(challenge, answer);
        if (ok)
            TW_LOG_DEBUG2(s_log, "Sending NTLM response: ");
        return ok;
    }
    if (m_state == 2) {
        // A new bare challenge after the authenticate message: the configured credentials
        // were refused.
        m_state = 0;
        m_bUseSSPI = true;
        // Later handlers start with the user's own credentials only where a store holds them;
        // otherwise they keep to the configured ones, which the user may correct meanwhile.
        if (TwPlatform::currentUserNtlmCredentialsAvailable())
            m_modeRecorder->preferApplicationCredentials(false);
        TW_LOG_DEBUG1(s_log, "Authentication with application credentials failed; trying SSPI");
        return handleChallengeSSPI(challenge, answer);
    }
    TW_LOG_DEBUG2(s_log, "Received initial challenge.");
    handleInitialChallenge(answer);
    TW_LOG_DEBUG2(s_log, "Sending NTLM response: " << answer);
    return true;
}

bool TwHTTPProxyNTLMAuthHandler::handleInitialChallenge(std::string& answer) {
    TwFunctionTrace trace(s_log, "TwHTTPProxyNTLMAuthHandler::handleChallenge");
    answer = ntlmAnswer(createType1Message());
    m_state = 1;
    return true;
}

bool TwHTTPProxyNTLMAuthHandler::decodeType2(const std::string& challenge, std::vector<uint8_t>& decoded) {
    if (challenge.size() <= 4) {
        TW_LOG_DEBUG2(s_log, "Invalid type 2 challenge");
        return false;
    }
    const size_t start = challenge.find_first_not_of(" \t\r\n", 4);
    if (start == std::string::npos) {
        TW_LOG_DEBUG2(s_log, "Couldn't find encoded NTLM challenge");
        return false;
    }
    if (!base64DecodeStrict(challenge.substr(start), decoded) || decoded.size() < 40) {
        TW_LOG_DEBUG2(s_log, "Invalid type 2 challenge: not enough decoded data");
        return false;
    }
    TW_LOG_DEBUG3(s_log, "Decoded type 2 challenge of " << decoded.size() << " bytes");
    return true;
}

bool TwHTTPProxyNTLMAuthHandler::handleType2Challenge(const std::string& challenge, std::string& answer) {
    std::vector<uint8_t> decoded;
    if (!decodeType2(challenge, decoded))
        return false;
    Challenge type2;
    if (!parseType2Message(decoded, type2)) {
        TW_LOG_DEBUG2(s_log, "Invalid type 2 challenge: not enough decoded data");
        return false;
    }
    const TwHTTPProxyCredentials* credentials = getCredentials();
    const TwString user = credentials->getUserName();
    const TwString domain = credentials->getDomain();

    uint8_t clientChallenge[8];
    if (RAND_bytes(clientChallenge, sizeof(clientChallenge)) != 1) {
        TW_LOG_ERROR(s_log, "NTLM: no random bytes for the client challenge");
        return false;
    }
    // The blob carries the server's time when it sent one, and then the LM response is left
    // empty (zeros), as NTLMv2 clients do.
    const uint64_t timestamp = type2.hasTimestamp ? type2.timestamp : currentFileTime();
    uint8_t key[16];
    std::vector<uint8_t> lm, nt;
    if (!computeResponseKey(user, domain, credentials->getPassword(), key) ||
        !computeNTLMv2Response(key, type2.serverChallenge, clientChallenge, timestamp, type2.targetInfo, nt) ||
        !computeLMv2Response(key, type2.serverChallenge, clientChallenge, lm)) {
        OPENSSL_cleanse(key, sizeof(key));
        TW_LOG_ERROR(s_log, "NTLM: the responses cannot be computed (MD4 or HMAC-MD5 unavailable)");
        return false;
    }
    OPENSSL_cleanse(key, sizeof(key));
    if (type2.hasTimestamp)
        lm.assign(24, 0);

    const TwString host = getHostName();
    TW_LOG_DEBUG3(s_log, "Using hostname: " << host);
    TW_LOG_DEBUG2(s_log, "Using user name: " << user);
    TW_LOG_DEBUG2(s_log, "Using domain:    " << domain);
    TW_LOG_DEBUG2(s_log, "Using password:  (not shown)");
    answer = ntlmAnswer(createType3Message(domain, user, host, lm, nt));
    TW_LOG_DEBUG3(s_log, "Constructed type 3 response: ");
    m_state = 2;
    return true;
}

bool TwHTTPProxyNTLMAuthHandler::handleChallengeSSPI(const std::string& challenge, std::string& answer) {
    TwFunctionTrace trace(s_log, "TwHTTPProxyNTLMAuthHandler::handleChallengeSSPI");
    if (challenge.size() == 4)
        return handleInitialChallengeSSPI(answer);
    return handleType2ChallengeSSPI(challenge, answer);
}

bool TwHTTPProxyNTLMAuthHandler::handleInitialChallengeSSPI(std::string& answer) {
    if (m_state != 0) {
        // The proxy refused what the user's own credentials produced.
        m_state = 0;
        m_bFailed = true;
        m_modeRecorder->preferApplicationCredentials(true);
        return false;
    }
    TW_LOG_DEBUG2(s_log, "Received initial challenge.");
    int error = 0;
    m_context = TwPlatform::acquireCurrentUserNtlmCredentials(error);
    if (!m_context) {
        TW_LOG_INFO(s_log, "Failed to get user's Windows credentials");
        m_bFailed = true;
        return false;
    }
    TW_LOG_DEBUG3(s_log, "Acquired user's credentials from Windows");
    std::vector<uint8_t> token;
    if (!m_context->nextToken({}, token)) {
        TW_LOG_INFO(s_log, "Failed to initialize security context");
        m_bFailed = true;
        return false;
    }
    answer = ntlmAnswer(token);
    m_state = 1;
    return true;
}

bool TwHTTPProxyNTLMAuthHandler::handleType2ChallengeSSPI(const std::string& challenge, std::string& answer) {
    TwFunctionTrace trace(s_log, "TwHTTPProxyNTLMAuthHandler::handleType2ChallengeSSPI");
    std::vector<uint8_t> decoded;
    if (!decodeType2(challenge, decoded))
        return false;
    std::vector<uint8_t> token;
    if (!m_context || !m_context->nextToken(decoded, token)) {
        TW_LOG_INFO(s_log, "Error updating security context");
        m_bFailed = true;
        return false;
    }
    answer = ntlmAnswer(token);
    m_state = 2;
    return true;
}

std::vector<uint8_t> TwHTTPProxyNTLMAuthHandler::createType1Message() {
    std::vector<uint8_t> m(34, 0);
    std::memcpy(m.data(), kSignature, 8);
    putLe32(m, 8, 1);
    putLe32(m, 12, kNegotiateFlags);
    putSecurityBuffer(m, 16, 0, 32);
    putSecurityBuffer(m, 24, 0, 32);
    return m;
}

bool TwHTTPProxyNTLMAuthHandler::parseType2Message(const std::vector<uint8_t>& message, Challenge& out) {
    if (message.size() < 40)
        return false;
    out = Challenge();
    std::memcpy(out.serverChallenge, message.data() + 24, 8);
    out.flags = le32(message, 20);
    if (!(out.flags & kNegotiateTargetInfo) || message.size() < 48)
        return true;
    const size_t length = le16(message, 40);
    const size_t offset = le32(message, 44);
    if (length == 0)
        return true;
    if (offset > message.size() || length > message.size() - offset)
        return false;
    out.targetInfo.assign(message.begin() + offset, message.begin() + offset + length);
    // Look for the server's time among the AV pairs (id 7, eight bytes); the list ends with id 0.
    for (size_t p = 0; p + 4 <= out.targetInfo.size();) {
        const uint32_t id = le16(out.targetInfo, p);
        const size_t len = le16(out.targetInfo, p + 2);
        if (id == 0 || p + 4 + len > out.targetInfo.size())
            break;
        if (id == 7 && len == 8) {
            out.hasTimestamp = true;
            out.timestamp = static_cast<uint64_t>(le32(out.targetInfo, p + 4)) |
                            (static_cast<uint64_t>(le32(out.targetInfo, p + 8)) << 32);
        }
        p += 4 + len;
    }
    return true;
}

bool TwHTTPProxyNTLMAuthHandler::computeResponseKey(const TwString& userName, const TwString& domain,
                                                    const TwString& password, uint8_t key[16]) {
    std::vector<uint8_t> pw;
    appendUtf16le(pw, password);
    uint8_t ntHash[16];
    const bool hashed = md4(pw, ntHash);
    OPENSSL_cleanse(pw.data(), pw.size());
    if (!hashed)
        return false;
    TwString upper;
    for (char16_t c : userName)
        upper.push_back(static_cast<char16_t>(u_toupper(c)));
    std::vector<uint8_t> identity;
    appendUtf16le(identity, upper);
    appendUtf16le(identity, domain);
    const bool ok = hmacMd5(ntHash, sizeof(ntHash), identity, key);
    OPENSSL_cleanse(ntHash, sizeof(ntHash));
    return ok;
}

bool TwHTTPProxyNTLMAuthHandler::computeNTLMv2Response(const uint8_t key[16], const uint8_t serverChallenge[8],
                                                       const uint8_t clientChallenge[8], uint64_t timestamp,
                                                       const std::vector<uint8_t>& targetInfo,
                                                       std::vector<uint8_t>& out) {
    std::vector<uint8_t> blob(28, 0);
    blob[0] = 1;
    blob[1] = 1;
    for (int i = 0; i < 8; ++i)
        blob[8 + i] = static_cast<uint8_t>(timestamp >> (8 * i));
    std::memcpy(blob.data() + 16, clientChallenge, 8);
    blob.insert(blob.end(), targetInfo.begin(), targetInfo.end());
    blob.insert(blob.end(), 4, 0);

    std::vector<uint8_t> data(serverChallenge, serverChallenge + 8);
    data.insert(data.end(), blob.begin(), blob.end());
    uint8_t proof[16];
    if (!hmacMd5(key, 16, data, proof))
        return false;
    out.assign(proof, proof + 16);
    out.insert(out.end(), blob.begin(), blob.end());
    return true;
}

bool TwHTTPProxyNTLMAuthHandler::computeLMv2Response(const uint8_t key[16], const uint8_t serverChallenge[8],
                                                     const uint8_t clientChallenge[8], std::vector<uint8_t>& out) {
    std::vector<uint8_t> data(serverChallenge, serverChallenge + 8);
    data.insert(data.end(), clientChallenge, clientChallenge + 8);
    uint8_t mac[16];
    if (!hmacMd5(key, 16, data, mac))
        return false;
    out.assign(mac, mac + 16);
    out.insert(out.end(), clientChallenge, clientChallenge + 8);
    return true;
}

std::vector<uint8_t> TwHTTPProxyNTLMAuthHandler::createType3Message(const TwString& domain, const TwString& userName,
                                                                     const TwString& workstation,
                                                                     const std::vector<uint8_t>& lmResponse,
                                                                     const std::vector<uint8_t>& ntResponse) {
    std::vector<uint8_t> m(64, 0);
    std::memcpy(m.data(), kSignature, 8);
    putLe32(m, 8, 3);
    const size_t d = 2 * domain.size(), u = 2 * userName.size(), h = 2 * workstation.size();
    const size_t lmOffset = 64 + d + u + h;
    const size_t ntOffset = lmOffset + lmResponse.size();
    putSecurityBuffer(m, 12, lmResponse.size(), lmOffset);
    putSecurityBuffer(m, 20, ntResponse.size(), ntOffset);
    putSecurityBuffer(m, 28, d, 64);
    putSecurityBuffer(m, 36, u, 64 + d);
    putSecurityBuffer(m, 44, h, 64 + d + u);
    putSecurityBuffer(m, 52, 0, ntOffset + ntResponse.size());
    putLe32(m, 60, kAuthenticateFlags);
    appendUtf16le(m, domain);
    appendUtf16le(m, userName);
    appendUtf16le(m, workstation);
    m.insert(m.end(), lmResponse.begin(), lmResponse.end());
    m.insert(m.end(), ntResponse.begin(), ntResponse.end());
    return m;
}

TwString TwHTTPProxyNTLMAuthHandler::getHostName() {
    TwPlatform::SystemName names;
    if (TwPlatform::systemName(names) != 0)
        return TwString();
    // The host's own label, as a workstation name is, without the domain.
    std::string name = names.nodename.substr(0, names.nodename.find('.'));
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return fromUtf8(name);
}

uint64_t TwHTTPProxyNTLMAuthHandler::currentFileTime() {
    // 100 ns units; 1601-01-01 lies 11 644 473 600 s before 1970-01-01.
    return (TwPlatform::systemTimeMicros() + 11644473600ULL * 1000000ULL) * 10;
}
