#include <gtest/gtest.h>

#include "TwBase64.h"
#include "TwHTTPProxyNTLMAuthHandler.h"
#include "TwNtlmTestSupport.h"
#include "TwPlatformUserCredentials.h"
#include "TwTestSupport.h"

namespace {

using twtest::fromHex;

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::vector<uint8_t> decodeAnswer(const std::string& answer) {
    EXPECT_EQ(answer.compare(0, 5, "NTLM "), 0) << answer;
    std::vector<uint8_t> out;
    EXPECT_TRUE(base64DecodeStrict(answer.substr(5), out));
    return out;
}

std::string challengeHeader(const std::vector<uint8_t>& message) {
    return "NTLM " + base64Encode(message.data(), message.size());
}

const uint8_t kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// The published NTLMv2 example: user "User", domain "Domain", password "Password", server
// challenge 0123456789abcdef, client challenge aa * 8, time 0, AV pairs naming the NetBIOS
// domain "Domain" and server "Server".
TEST(NTLMAuthHandlerTest, ResponsesMatchThePublishedNTLMv2Vectors) {
    uint8_t key[16];
    ASSERT_TRUE(TwHTTPProxyNTLMAuthHandler::computeResponseKey(u"User", u"Domain", u"Password", key));
    EXPECT_EQ(hex(std::vector<uint8_t>(key, key + 16)), "0c868a403bfd7a93a3001ef22ef02e3f");

    const uint8_t client[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    std::vector<uint8_t> lm;
    ASSERT_TRUE(TwHTTPProxyNTLMAuthHandler::computeLMv2Response(key, kServerChallenge, client, lm));
    EXPECT_EQ(hex(lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");

    std::vector<uint8_t> nt;
    ASSERT_TRUE(TwHTTPProxyNTLMAuthHandler::computeNTLMv2Response(key, kServerChallenge, client, 0,
                                                                 twtest::ntlmAvPairs("Domain", "Server"), nt));
    EXPECT_EQ(hex(std::vector<uint8_t>(nt.begin(), nt.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(hex(std::vector<uint8_t>(nt.begin() + 16, nt.end())),
              "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000"
              "02000c0044006f006d00610069006e00" "01000c00530065007200760065007200" "00000000" "00000000");
}

TEST(NTLMAuthHandlerTest, FirstAnswerIsTheFixedNegotiateMessage) {
    TwHTTPProxyNTLMAuthHandler h(false, new TwNTLMModeRecorder());
    h.setCredentials(TwHTTPProxyCredentials(u"User", u"Password", u"Domain"));
    std::string answer;
    ASSERT_TRUE(h.handleChallenge("NTLM", answer));
    EXPECT_EQ(answer, "NTLM TlRMTVNTUAABAAAAA7IAAAAAAAAgAAAAAAAAACAAAAAAAA==");
    EXPECT_EQ(answer.size(), 53u);
    EXPECT_EQ(h.getState(), 1);
    // A bare challenge before any authenticate message is answered with a negotiate again.
    std::string again;
    ASSERT_TRUE(h.handleChallenge("NTLM", again));
    EXPECT_EQ(again, answer);
}

TEST(NTLMAuthHandlerTest, AuthenticateMessageProvesThePasswordToTheServer) {
    twtest::MessageCapture log("framework.connection.proxy", TW_LEVEL_TRACE_TIMING);
    const auto targetInfo = twtest::ntlmAvPairs("CORP", "PROXY1");
    TwHTTPProxyNTLMAuthHandler h(false, new TwNTLMModeRecorder());
    h.setCredentials(TwHTTPProxyCredentials(u"alice", u"s3cr3t-PW", u"CORP"));
    std::string answer;
    ASSERT_TRUE(h.handleChallenge("NTLM", answer));
    ASSERT_TRUE(h.handleChallenge(challengeHeader(twtest::ntlmChallengeMessage(kServerChallenge, targetInfo)), answer));
    EXPECT_EQ(h.getState(), 2);

    const auto m = twtest::parseNtlmAuthenticate(decodeAnswer(answer));
    ASSERT_TRUE(m.wellFormed);
    EXPECT_EQ(m.flags, 0x00008201u);
    EXPECT_EQ(m.user, twtest::utf16le("alice"));
    EXPECT_EQ(m.domain, twtest::utf16le("CORP"));
    EXPECT_EQ(m.workstation, twtest::utf16le(toUtf8(TwHTTPProxyNTLMAuthHandler::getHostName())));
    EXPECT_EQ(m.sessionKeyLength, 0u);
    EXPECT_EQ(m.sessionKeyOffset, m.totalLength);
    EXPECT_EQ(twtest::ntlmServerCheck(m, "s3cr3t-PW", kServerChallenge, targetInfo), "");
    EXPECT_NE(twtest::ntlmServerCheck(m, "s3cr3t-pw", kServerChallenge, targetInfo), "");

    for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find(answer.substr(5, 20)), std::string::npos) << line;
    }
    bool shown = false;
    for (const auto& line : log.messages())
        shown = shown || line == "Using password:  (not shown)";
    EXPECT_TRUE(shown);
}

TEST(NTLMAuthHandlerTest, ServerTimeReplacesOursAndEmptiesTheLMResponse) {
    auto targetInfo = twtest::ntlmAvPairs("CORP", "PROXY1");
    targetInfo.resize(targetInfo.size() - 4);  // drop the end of the list, add the time, end again
    const std::vector<uint8_t> timePair = {7, 0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    targetInfo.insert(targetInfo.end(), timePair.begin(), timePair.end());
    TwHTTPProxyNTLMAuthHandler h(false, new TwNTLMModeRecorder());
    h.setCredentials(TwHTTPProxyCredentials(u"alice", u"pw", u"CORP"));
    std::string answer;
    ASSERT_TRUE(h.handleChallenge(challengeHeader(twtest::ntlmChallengeMessage(kServerChallenge, targetInfo)), answer));
    const auto m = twtest::parseNtlmAuthenticate(decodeAnswer(answer));
    EXPECT_EQ(twtest::ntlmServerCheck(m, "pw", kServerChallenge, targetInfo), "");
    EXPECT_EQ(m.lm, std::vector<uint8_t>(24, 0));
    EXPECT_EQ(std::vector<uint8_t>(m.nt.begin() + 24, m.nt.begin() + 32), fromHex("0102030405060708"));
}

TEST(NTLMAuthHandlerTest, ChallengeMessagesThatCannotBeUsed) {
    const std::vector<uint8_t> forty = twtest::ntlmChallengeMessage(kServerChallenge, {});
    ASSERT_EQ(forty.size(), 40u);
    const std::vector<uint8_t> thirtyNine(forty.begin(), forty.end() - 1);
    std::vector<uint8_t> outside = twtest::ntlmChallengeMessage(kServerChallenge, twtest::ntlmAvPairs("D", "S"));
    outside[44] = 0xf0;  // target info offset beyond the message

    const struct {
        std::string challenge;
        bool accepted;
        const char* log;
    } cases[] = {
        {challengeHeader(forty), true, nullptr},
        {challengeHeader(thirtyNine), false, "Invalid type 2 challenge: not enough decoded data"},
        {challengeHeader(outside), false, "Invalid type 2 challenge: not enough decoded data"},
        {"NTLM TlRMTVNTUAACAAAA*", false, "Invalid type 2 challenge: not enough decoded data"},
        {"NTLM abc", false, "Invalid type 2 challenge: not enough decoded data"},
        {"NTLM    ", false, "Couldn't find encoded NTLM challenge"},
        {"NTL", false, "Invalid type 2 challenge"},
    };
    for (const auto& c : cases) {
        twtest::LogCapture log("framework.connection.proxy", TW_LEVEL_DEBUG2);
        TwHTTPProxyNTLMAuthHandler h(false, new TwNTLMModeRecorder());
        h.setCredentials(TwHTTPProxyCredentials(u"alice", u"pw", u""));
        std::string answer;
        EXPECT_EQ(h.handleChallenge(c.challenge, answer), c.accepted) << c.challenge;
        EXPECT_FALSE(h.hasFailed());
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.challenge;
        }
    }
}

TEST(NTLMAuthHandlerTest, AuthenticateLayoutWithoutWorkstation) {
    const std::vector<uint8_t> lm(24, 0x11), nt(50, 0x22);
    const auto msg = TwHTTPProxyNTLMAuthHandler::createType3Message(u"D", u"usr", u"", lm, nt);
    ASSERT_EQ(msg.size(), 64u + 2 + 6 + 24 + 50);
    const auto m = twtest::parseNtlmAuthenticate(msg);
    ASSERT_TRUE(m.wellFormed);
    EXPECT_TRUE(m.workstation.empty());
    EXPECT_EQ(msg[12 + 4], 64 + 8);  // the LM response follows the user name directly
    EXPECT_EQ(m.lm, lm);
    EXPECT_EQ(m.nt, nt);
}

// Without a store of the signed-in user's credentials, the user's own way fails at once.
TEST(NTLMAuthHandlerTest, NoConfiguredUserFallsToTheUnavailableCurrentUserStore) {
    int error = 0;
    EXPECT_EQ(TwPlatform::acquireCurrentUserNtlmCredentials(error), nullptr);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(TwPlatform::currentUserNtlmCredentialsAvailable());

    for (bool withCredentials : {false, true}) {
        twtest::LogCapture log("framework.connection.proxy", TW_LEVEL_INFO);
        TwHTTPProxyNTLMAuthHandler h(false, new TwNTLMModeRecorder());
        if (withCredentials)
            h.setCredentials(TwHTTPProxyCredentials(u"", u"pw", u"D"));
        std::string answer;
        EXPECT_FALSE(h.handleChallenge("NTLM", answer));
        EXPECT_TRUE(h.hasFailed());
        EXPECT_TRUE(h.usesCurrentUserCredentials());
        EXPECT_TRUE(log.contains("Failed to get user's Windows credentials"));
    }
}

TEST(NTLMAuthHandlerTest, RejectedConfiguredCredentialsKeepLaterHandlersOnThem) {
    TwNTLMMode::setUseCurrentUserCredentials(false);
    TwHTTPProxyNTLMAuthHandler h(false, new TwNTLMModeRecorder());
    h.setCredentials(TwHTTPProxyCredentials(u"alice", u"wrong", u"D"));
    std::string answer;
    ASSERT_TRUE(h.handleChallenge("NTLM", answer));
    ASSERT_TRUE(h.handleChallenge(challengeHeader(twtest::ntlmChallengeMessage(kServerChallenge, {})), answer));

    twtest::LogCapture log("framework.connection.proxy", TW_LEVEL_DEBUG1);
    EXPECT_FALSE(h.handleChallenge("NTLM", answer));
    EXPECT_TRUE(log.contains("Authentication with application credentials failed; trying SSPI"));
    EXPECT_TRUE(h.hasFailed());
    // No store could take over, so the next handler starts with the configured credentials,
    // which the user may have corrected.
    EXPECT_FALSE(TwNTLMMode::useCurrentUserCredentials());
}

TEST(NTLMAuthHandlerTest, RecorderSetsTheProcessMode) {
    TwNTLMModeRecorder r;
    r.preferApplicationCredentials(false);
    EXPECT_TRUE(TwNTLMMode::useCurrentUserCredentials());
    r.preferApplicationCredentials(true);
    EXPECT_FALSE(TwNTLMMode::useCurrentUserCredentials());
}

TEST(NTLMAuthHandlerTest, WantsChallengesWhoseFirstWordBeginsWithNtlm) {
    TwHTTPProxyNTLMAuthHandler h(false, new TwNTLMModeRecorder());
    for (const char* yes : {"NTLM", "ntlm", "NTLMx", "NTLM abc", "NTLM "})
        EXPECT_TRUE(h.wantChallenge(yes)) << yes;
    for (const char* no : {"NTL", "Basic realm=x", "Negotiate abc", ""})
        EXPECT_FALSE(h.wantChallenge(no)) << no;
}

}  // namespace
