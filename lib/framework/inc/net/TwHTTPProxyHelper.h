#pragma once
// One CONNECT exchange with an HTTP proxy, the text operations it needs (challenges, header
// values, the CONNECT request, the reply's length) and the authentication handlers that turn a
// proxy's challenge into a "Proxy-Authorization" value.
//
// Byte strings (challenges, header values, requests) are std::string of raw bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TwString.h"

// The proxy credentials handed to a handler; any of them may be empty.
class TwHTTPProxyCredentials {
public:
    TwHTTPProxyCredentials(const TwString& userName, const TwString& password, const TwString& domain)
        : m_userName(userName), m_password(password), m_domain(domain) {}
    TwString getUserName() const { return m_userName; }
    TwString getPassword() const { return m_password; }
    TwString getDomain() const { return m_domain; }

private:
    TwString m_userName;
    TwString m_password;
    TwString m_domain;
};

// A handler for one authentication scheme.
class TwHTTPProxyAuthHandler {
public:
    virtual ~TwHTTPProxyAuthHandler();
    // True when this handler answers challenges of that form.
    virtual bool wantChallenge(const std::string& challenge) = 0;
    // True with the whole "Proxy-Authorization" value in answer, or false when it cannot answer.
    virtual bool handleChallenge(const std::string& challenge, std::string& answer) = 0;
    // True once the handler has given up for good.
    virtual bool hasFailed() = 0;
    // Keeps a copy, replacing the one held before.
    virtual void setCredentials(const TwHTTPProxyCredentials& credentials);
    // The held copy, or null when none was given.
    virtual const TwHTTPProxyCredentials* getCredentials();

protected:
    std::unique_ptr<TwHTTPProxyCredentials> m_credentials;
};

// Basic: answers once with the user name and password; asked again, the proxy refused them.
class TwHTTPProxyBasicAuthHandler : public TwHTTPProxyAuthHandler {
public:
    bool wantChallenge(const std::string& challenge) override;
    bool handleChallenge(const std::string& challenge, std::string& answer) override;
    bool hasFailed() override { return m_bFailed; }

private:
    bool m_bSent = false;
    bool m_bFailed = false;
};

class TwHTTPProxyHelper {
public:
    // Outcome codes of one reply.
    enum Outcome : int {
        CONTINUE = 1,       // reply incomplete, or a challenge answered: keep reading
        ESTABLISHED = 2,    // the proxy answered 200
        REDIRECTED = 3,     // the proxy answered 302
        AUTH_FAILED = 4,    // the handler gave up
        NTLM_FAILED = 5,    // the NTLM handler gave up
        PROXY_FAILURE = 6,  // bad reply, unsupported status, no usable challenge, no length
    };
    // The error number of a failed exchange is this plus the outcome.
    static constexpr int kErrorBase = 20000;
    static constexpr int kDefaultMaxAuthRounds = 5;

    // Sends bytes to the proxy; false when they could not all be sent.
    using Sender = std::function<bool(const std::string& bytes)>;

    // --- Text operations ------------------------------------------------------------------

    // Appends the value of every "Proxy-Authenticate" line of the header block (status line
    // through the empty line) to challenges, in order. Always true.
    static bool extractChallenges(const char* header, size_t length, std::vector<std::string>& challenges);
    // The value of the header line at lineStart with its continuation lines; "" when no colon
    // comes before blockEnd.
    static std::string extractHeaderValue(const char* lineStart, const char* blockEnd);
    // The challenge names the scheme: its first characters equal the name ignoring ASCII case
    // and are followed by nothing or a blank.
    static bool matchesScheme(const std::string& challenge, const char* scheme);
    // A handler for the preferred scheme (NTLM over Basic), or null when none is offered.
    static std::unique_ptr<TwHTTPProxyAuthHandler> createAuthHandler(const std::vector<std::string>& challenges);
    // The whole CONNECT request; an empty authorization gives a request without
    // Proxy-Authorization.
    static std::string buildConnectRequest(const TwString& host, int port, const std::string& authorization);
    // The value of the first "Content-Length" line, or -1 when there is none.
    static int findContentLength(const char* header, size_t length);
    // The request as it may be logged: the Proxy-Authorization value is replaced.
    static std::string loggableRequest(const std::string& request);

    // --- One exchange ---------------------------------------------------------------------

    // maxAuthRounds bounds how many authorization answers the exchange sends in all.
    TwHTTPProxyHelper(const TwString& targetHost, int targetPort, const TwString& userName, const TwString& password,
                      const TwString& domain, Sender sender, int maxAuthRounds = kDefaultMaxAuthRounds);
    ~TwHTTPProxyHelper();
    TwHTTPProxyHelper(const TwHTTPProxyHelper&) = delete;
    TwHTTPProxyHelper& operator=(const TwHTTPProxyHelper&) = delete;

    // Sends a CONNECT request, answering the last challenge when a handler can.
    void issueConnect();
    // Examines every byte received so far; consumes the reply it answers.
    int handleInput(std::string& input);
    // Answers the 401 or 407 reply held in the reply copy.
    int handleAuthRequired();

    bool isDone() const { return m_bDone; }
    bool isReconnectPending() const { return m_bReconnectPending; }
    // False once the exchange has sent as many authorization answers as it may.
    bool mayAnswerAgain() const { return m_rounds < m_maxAuthRounds; }
    const TwHTTPProxyAuthHandler* getAuthHandler() const { return m_handler.get(); }

private:
    bool send(const std::string& request);
    int authFailure() const;

    TwString m_targetHost;
    int m_targetPort;
    TwString m_userName;
    TwString m_password;
    TwString m_domain;
    bool m_bDone = false;
    std::string m_reply;
    size_t m_headerLength = 0;
    std::unique_ptr<TwHTTPProxyAuthHandler> m_handler;
    bool m_bReconnectPending = false;
    std::string m_lastChallenge;
    Sender m_sender;
    int m_maxAuthRounds;
    int m_rounds = 0;
};
