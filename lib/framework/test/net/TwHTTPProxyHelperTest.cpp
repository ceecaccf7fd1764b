#include <gtest/gtest.h>

#include "TwHTTPProxyHelper.h"
#include "TwHTTPProxyNTLMAuthHandler.h"
#include "TwTestSupport.h"

namespace {

std::vector<std::string> challengesOf(const std::string& header) {
    std::vector<std::string> out;
    EXPECT_TRUE(TwHTTPProxyHelper::extractChallenges(header.data(), header.size(), out));
    return out;
}

const char* kindOf(const TwHTTPProxyAuthHandler* h) {
    if (!h)
        return "none";
    return dynamic_cast<const TwHTTPProxyNTLMAuthHandler*>(h) ? "ntlm" : "basic";
}

TEST(HTTPProxyHelperTest, ChallengesAndTheSchemeChosenForThem) {
    const struct {
        std::string header;
        std::vector<std::string> challenges;
        const char* handler;
    } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
         "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n",
         {"Negotiate", "NTLM", "Basic realm=\"corp\""}, "ntlm"},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=x\r\n\r\n", {"Basic realm=x"}, "basic"},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: Digest realm=x\r\n\r\n",
         {"Negotiate", "Digest realm=x"}, "none"},
        {"HTTP/1.1 407 x\r\nproxy-authenticate: basic realm=x\r\n\r\n", {"basic realm=x"}, "basic"},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate:NTLM\r\n\r\n", {"NTLM"}, "ntlm"},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n realm=x\r\n\r\n", {"Basicrealm=x"}, "none"},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM \r\n\r\n", {"NTLM "}, "ntlm"},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basically\r\nProxy-Authenticate: NTLMv2\r\n\r\n",
         {"Basically", "NTLMv2"}, "none"},
        {"HTTP/1.1 407 x\r\n\r\n", {}, "none"},
    };
    for (const auto& c : cases) {
        const auto challenges = challengesOf(c.header);
        EXPECT_EQ(challenges, c.challenges) << c.header;
        EXPECT_STREQ(kindOf(TwHTTPProxyHelper::createAuthHandler(challenges).get()), c.handler) << c.header;
    }
}

TEST(HTTPProxyHelperTest, NoSupportedSchemeIsAnInfoLine) {
    twtest::LogCapture log("framework.connection.proxy", TW_LEVEL_INFO);
    EXPECT_EQ(TwHTTPProxyHelper::createAuthHandler({"Digest realm=x"}), nullptr);
    EXPECT_TRUE(log.contains("No supported authentication scheme is available"));
}

TEST(HTTPProxyHelperTest, HeaderValuesAndContentLength) {
    const std::string noColon = "HTTP/1.1 407 x\r\nBroken line\r\n\r\n";
    const char* line = noColon.c_str() + noColon.find("Broken");
    EXPECT_EQ(TwHTTPProxyHelper::extractHeaderValue(line, noColon.c_str() + noColon.size()), "");

    const struct {
        std::string header;
        int length;
    } cases[] = {
        {"HTTP/1.1 407 x\r\nContent-Length: 1234\r\n\r\n", 1234},
        {"HTTP/1.1 407 x\r\ncontent-length: 0\r\n\r\n", 0},
        {"HTTP/1.1 407 x\r\nContent-Length:  77\r\nContent-Length: 5\r\n\r\n", 77},
        {"HTTP/1.1 407 x\r\nContent-Type: text/html\r\n\r\n", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TwHTTPProxyHelper::findContentLength(c.header.data(), c.header.size()), c.length) << c.header;
}

TEST(HTTPProxyHelperTest, ConnectRequestByteForByte) {
    EXPECT_EQ(TwHTTPProxyHelper::buildConnectRequest(u"files.example.com", 443, ""),
              "CONNECT files.example.com:443 HTTP/1.1\r\n"
              "Host: files.example.com\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "\r\n");
    const std::string withAuth = TwHTTPProxyHelper::buildConnectRequest(u"h\u00e9.example", 8443, "Basic YWxpY2U6c2VjcmV0");
    EXPECT_EQ(withAuth,
              "CONNECT h\xc3\xa9.example:8443 HTTP/1.1\r\n"
              "Host: h\xc3\xa9.example\r\n"
              "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "\r\n");
    EXPECT_EQ(TwHTTPProxyHelper::loggableRequest(withAuth).find("YWxp"), std::string::npos);
    EXPECT_NE(TwHTTPProxyHelper::loggableRequest(withAuth).find("Proxy-Authorization: (not shown)\r\n"), std::string::npos);
}

TEST(HTTPProxyHelperTest, BasicAnswersOnceWithLatin1Credentials) {
    const struct {
        TwString user, password;
        std::string answer;
    } cases[] = {
        {u"alice", u"secret", "Basic YWxpY2U6c2VjcmV0"},
        {u"", u"pw", "Basic OnB3"},
        {u"\u00e9t\u00e9", u"x", "Basic 6XTpOng="},
    };
    for (const auto& c : cases) {
        TwHTTPProxyBasicAuthHandler h;
        h.setCredentials(TwHTTPProxyCredentials(c.user, c.password, u"ignored"));
        std::string answer;
        ASSERT_TRUE(h.handleChallenge("Basic realm=x", answer));
        EXPECT_EQ(answer, c.answer);
        EXPECT_FALSE(h.hasFailed());

        twtest::LogCapture log("framework.connection.proxy", TW_LEVEL_INFO);
        EXPECT_FALSE(h.handleChallenge("Basic realm=x", answer));
        EXPECT_TRUE(h.hasFailed());
        EXPECT_TRUE(log.contains("Credentials rejected"));
    }
    // A long pair is one line all the same.
    TwHTTPProxyBasicAuthHandler h;
    h.setCredentials(TwHTTPProxyCredentials(TwString(80, u'u'), TwString(80, u'p'), u""));
    std::string answer;
    ASSERT_TRUE(h.handleChallenge("Basic realm=x", answer));
    EXPECT_EQ(answer.find('\n'), std::string::npos);
    EXPECT_EQ(answer.size(), 6u + 4 * ((161 + 2) / 3));
}

TEST(HTTPProxyHelperTest, BasicWithoutCredentialsFailsAtOnce) {
    twtest::LogCapture log("framework.connection.proxy", TW_LEVEL_INFO);
    TwHTTPProxyBasicAuthHandler h;
    std::string answer;
    EXPECT_FALSE(h.handleChallenge("Basic realm=x", answer));
    EXPECT_TRUE(h.hasFailed());
    EXPECT_TRUE(log.contains("No credentials available"));
}

TEST(HTTPProxyHelperTest, BasicWantsOnlyChallengesWithParameters) {
    TwHTTPProxyBasicAuthHandler h;
    for (const char* yes : {"Basic realm=x", "BASIC realm=x", "Basicx realm=x", "basic\trealm=x"})
        EXPECT_TRUE(h.wantChallenge(yes)) << yes;
    for (const char* no : {"Basic", "Basicrealm=x", "NTLM abc", "Bas x"})
        EXPECT_FALSE(h.wantChallenge(no)) << no;
    // Chosen for a bare Basic challenge, but the handler then refuses it.
    auto handler = TwHTTPProxyHelper::createAuthHandler({"Basic"});
    ASSERT_STREQ(kindOf(handler.get()), "basic");
    EXPECT_FALSE(handler->wantChallenge("Basic"));
}

// --- Reading the proxy's replies --------------------------------------------------------------

class ProxyReplyTest : public ::testing::Test {
protected:
    std::vector<std::string> sent;
    std::unique_ptr<TwHTTPProxyHelper> helper(const TwString& user = u"alice", const TwString& password = u"secret") {
        return std::make_unique<TwHTTPProxyHelper>(u"files.example.com", 443, user, password, u"", [this](const std::string& b) {
            sent.push_back(b);
            return true;
        });
    }
    static std::string basic407(int contentLength, const std::string& body) {
        return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"q\"\r\n"
               "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n" + body;
    }
};

TEST_F(ProxyReplyTest, EstablishedConsumesTheHeaderOnly) {
    auto h = helper();
    std::string input = "HTTP/1.1 200 Connection established\r\n\r\nTLS";
    EXPECT_EQ(h->handleInput(input), TwHTTPProxyHelper::ESTABLISHED);
    EXPECT_TRUE(h->isDone());
    EXPECT_EQ(input, "TLS");
}

TEST_F(ProxyReplyTest, AReplyInPiecesIsExaminedAfterEach) {
    auto h = helper();
    std::string input;
    for (const char* piece : {"HTTP/1.1 2", "00 Connection established\r\n"}) {
        input += piece;
        EXPECT_EQ(h->handleInput(input), TwHTTPProxyHelper::CONTINUE) << input;
        EXPECT_FALSE(h->isDone());
    }
    input += "\r\n";
    EXPECT_EQ(h->handleInput(input), TwHTTPProxyHelper::ESTABLISHED);
    EXPECT_TRUE(input.empty());
}

TEST_F(ProxyReplyTest, OutcomesOfCompleteReplies) {
    const struct {
        std::string reply;
        int outcome;
        bool consumed;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: x\r\n\r\n", TwHTTPProxyHelper::REDIRECTED, false},
        {"HTTP/1.1 201 Created\r\n\r\n", TwHTTPProxyHelper::PROXY_FAILURE, false},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", TwHTTPProxyHelper::PROXY_FAILURE, false},
        {"HTTP/1.1 500 Oops\r\n\r\n", TwHTTPProxyHelper::PROXY_FAILURE, false},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=q\r\n\r\n", TwHTTPProxyHelper::PROXY_FAILURE, false},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=q\r\nContent-Length: -5\r\n\r\n",
         TwHTTPProxyHelper::PROXY_FAILURE, false},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=q\r\nContent-Length: 0\r\n\r\n",
         TwHTTPProxyHelper::PROXY_FAILURE, true},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n", TwHTTPProxyHelper::PROXY_FAILURE, true},
        {"NOSPACESATALL", TwHTTPProxyHelper::PROXY_FAILURE, false},
        {"NOSPACES9", TwHTTPProxyHelper::CONTINUE, false},
    };
    for (const auto& c : cases) {
        auto h = helper();
        std::string input = c.reply;
        EXPECT_EQ(h->handleInput(input), c.outcome) << c.reply;
        EXPECT_EQ(input.empty(), c.consumed) << c.reply;
        EXPECT_TRUE(sent.empty()) << c.reply;
    }
}

TEST_F(ProxyReplyTest, ErrorsOfBadRepliesAreLogged) {
    twtest::LogCapture log("framework.connection.proxy", TW_LEVEL_ERROR);
    auto h = helper();
    std::string bad = "0123456789";
    h->handleInput(bad);
    EXPECT_TRUE(log.contains("handleInput: HTTP proxy returned bad response: '0123456789'"));
    std::string noLength = "HTTP/1.1 407 x\r\n\r\n";
    h->handleInput(noLength);
    EXPECT_TRUE(log.contains("Couldn't find length of proxy server's response"));
}

TEST_F(ProxyReplyTest, ChallengeIsAnsweredOnceTheWholeBodyArrived) {
    for (int status : {407, 401}) {
        sent.clear();
        auto h = helper();
        std::string reply = basic407(10, "12345");
        if (status == 401)
            reply.replace(9, 3, "401");
        std::string input = reply;
        EXPECT_EQ(h->handleInput(input), TwHTTPProxyHelper::CONTINUE);
        EXPECT_TRUE(sent.empty());
        input += "67890NEXT";
        EXPECT_EQ(h->handleInput(input), TwHTTPProxyHelper::CONTINUE);
        EXPECT_EQ(input, "NEXT");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0],
                  "CONNECT files.example.com:443 HTTP/1.1\r\nHost: files.example.com\r\n"
                  "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\nProxy-Connection: Keep-Alive\r\n\r\n");
        EXPECT_TRUE(h->isReconnectPending());
        EXPECT_FALSE(h->isDone());

        // Refused again: the Basic handler gives up.
        input = basic407(0, "");
        EXPECT_EQ(h->handleInput(input), TwHTTPProxyHelper::AUTH_FAILED);
        EXPECT_TRUE(h->isDone());
        EXPECT_FALSE(h->isReconnectPending());
    }
}

TEST_F(ProxyReplyTest, AfterAReconnectTheLastChallengeIsAnsweredAtOnce) {
    auto h = helper();
    std::string input = basic407(0, "");
    ASSERT_EQ(h->handleInput(input), TwHTTPProxyHelper::CONTINUE);
    h->issueConnect();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]);

    // A fresh exchange has no challenge to answer yet.
    sent.clear();
    helper()->issueConnect();
    EXPECT_EQ(sent, std::vector<std::string>{TwHTTPProxyHelper::buildConnectRequest(u"files.example.com", 443, "")});
}

TEST_F(ProxyReplyTest, NtlmThatKeepsAskingEndsAfterTheRoundLimit) {
    auto h = helper();
    int outcome = TwHTTPProxyHelper::CONTINUE;
    int rounds = 0;
    while (outcome == TwHTTPProxyHelper::CONTINUE && rounds < 50) {
        std::string input = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
        outcome = h->handleInput(input);
        ++rounds;
    }
    EXPECT_EQ(outcome, TwHTTPProxyHelper::NTLM_FAILED);
    EXPECT_EQ(sent.size(), size_t(TwHTTPProxyHelper::kDefaultMaxAuthRounds));
}

TEST_F(ProxyReplyTest, NtlmHandlerThatGivesUpIsTheNtlmOutcome) {
    auto h = helper(u"", u"");
    std::string input = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(h->handleInput(input), TwHTTPProxyHelper::NTLM_FAILED);
    EXPECT_TRUE(sent.empty());
}

TEST_F(ProxyReplyTest, ThePasswordNeverReachesTheLog) {
    twtest::LogCapture log("framework.connection.proxy", TW_LEVEL_TRACE_TIMING);
    auto h = helper(u"alice", u"secret");
    std::string input = basic407(3, "abc");
    ASSERT_EQ(h->handleInput(input), TwHTTPProxyHelper::CONTINUE);
    input = "HTTP/1.1 200 OK\r\n\r\n";
    ASSERT_EQ(h->handleInput(input), TwHTTPProxyHelper::ESTABLISHED);
    EXPECT_TRUE(log.contains("Challenge accepted; issuing CONNECT command to proxy"));
    EXPECT_EQ(log.all().find("secret"), std::string::npos);
    EXPECT_EQ(log.all().find("YWxpY2U6c2VjcmV0"), std::string::npos);
}

}  // namespace
