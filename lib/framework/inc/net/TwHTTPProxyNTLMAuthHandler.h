#pragma once
// NTLM authentication with an HTTP proxy: the proxy's bare "NTLM" challenge is answered with a
// negotiate message, its challenge message with an authenticate message carrying NTLMv2 and
// LMv2 responses, each as "NTLM " and the message in Base64.
//
// Two ways exist to produce the messages: from the credentials the user configured, or with
// the signed-in user's own credentials when the system keeps them in a store that can answer
// NTLM (TwPlatform::currentUserNtlmCredentialsAvailable). The process remembers across
// handlers which way new handlers start with (TwNTLMMode).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TwHTTPProxyHelper.h"

namespace TwPlatform {
class CurrentUserNtlmContext;
}

// The process-wide choice of how new NTLM handlers start; false (the configured credentials)
// until a handler records otherwise. The connection manager's NTLM mode is this flag.
namespace TwNTLMMode {
bool useCurrentUserCredentials();
void setUseCurrentUserCredentials(bool value);
}  // namespace TwNTLMMode

// Records in the process-wide mode how the next NTLM handlers start.
class TwNTLMModeRecorder {
public:
    virtual ~TwNTLMModeRecorder();
    // True: start with the configured credentials; false: with the user's own.
    virtual void preferApplicationCredentials(bool preferApplication);
};

class TwHTTPProxyNTLMAuthHandler : public TwHTTPProxyAuthHandler {
public:
    static constexpr uint32_t kNegotiateFlags = 0x0000B203;
    static constexpr uint32_t kAuthenticateFlags = 0x00008201;
    static constexpr uint32_t kNegotiateTargetInfo = 0x00800000;

    // The handler owns the recorder.
    TwHTTPProxyNTLMAuthHandler(bool useCurrentUser, TwNTLMModeRecorder* recorder);
    ~TwHTTPProxyNTLMAuthHandler() override;

    bool wantChallenge(const std::string& challenge) override;
    bool handleChallenge(const std::string& challenge, std::string& answer) override;
    bool hasFailed() override { return m_bFailed; }

    // 0 nothing sent, 1 negotiate sent, 2 authenticate sent.
    int getState() const { return m_state; }
    bool usesCurrentUserCredentials() const { return m_bUseSSPI; }

    // --- Messages and responses -------------------------------------------------------------

    // The 34-byte negotiate message.
    static std::vector<uint8_t> createType1Message();

    // What the authenticate message needs of a challenge message.
    struct Challenge {
        uint8_t serverChallenge[8] = {0};
        uint32_t flags = 0;
        std::vector<uint8_t> targetInfo;  // the AV pairs, empty when the message has none
        bool hasTimestamp = false;        // the AV pairs carry the server's time
        uint64_t timestamp = 0;
    };
    // Reads a decoded challenge message of at least 40 bytes; false when it is shorter or its
    // target information lies outside it.
    static bool parseType2Message(const std::vector<uint8_t>& message, Challenge& out);

    // NTOWFv2: HMAC-MD5 keyed with the MD4 of the password over the upper-cased user name and
    // the domain, all UTF-16LE. False when MD4 or HMAC-MD5 is unavailable.
    static bool computeResponseKey(const TwString& userName, const TwString& domain, const TwString& password,
                                   uint8_t key[16]);
    // The NTLMv2 response: the proof over the server challenge and the client blob, then the
    // blob (version 1, the time in 100 ns units since 1601, the client challenge, the AV pairs).
    static bool computeNTLMv2Response(const uint8_t key[16], const uint8_t serverChallenge[8],
                                      const uint8_t clientChallenge[8], uint64_t timestamp,
                                      const std::vector<uint8_t>& targetInfo, std::vector<uint8_t>& out);
    // The LMv2 response: HMAC-MD5 over both challenges, then the client challenge (24 bytes).
    static bool computeLMv2Response(const uint8_t key[16], const uint8_t serverChallenge[8],
                                    const uint8_t clientChallenge[8], std::vector<uint8_t>& out);
    // The authenticate message with the two responses.
    static std::vector<uint8_t> createType3Message(const TwString& domain, const TwString& userName,
                                                   const TwString& workstation, const std::vector<uint8_t>& lmResponse,
                                                   const std::vector<uint8_t>& ntResponse);
    // The machine's host name, upper-cased; empty when it cannot be read.
    static TwString getHostName();
    // The current time in 100 ns units since 1601-01-01.
    static uint64_t currentFileTime();

private:
    bool handleInitialChallenge(std::string& answer);
    bool handleType2Challenge(const std::string& challenge, std::string& answer);
    bool handleChallengeSSPI(const std::string& challenge, std::string& answer);
    bool handleInitialChallengeSSPI(std::string& answer);
    bool handleType2ChallengeSSPI(const std::string& challenge, std::string& answer);
    // Steps common to both ways: the decoded challenge message, or false after logging why.
    static bool decodeType2(const std::string& challenge, std::vector<uint8_t>& decoded);

    int m_state = 0;
    bool m_bFailed = false;
    bool m_bUseSSPI;
    std::unique_ptr<TwNTLMModeRecorder> m_modeRecorder;
    // The signed-in user's credentials and security context, once acquired.
    std::unique_ptr<TwPlatform::CurrentUserNtlmContext> m_context;
};
