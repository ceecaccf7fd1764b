#include "TwHTTPProxyHelper.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "TwBase64.h"
#include "TwHTTPProxyNTLMAuthHandler.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.connection.proxy");

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first CR LF at or after p before end, or end.
const char* findCrLf(const char* p, const char* end) {
    for (; p + 1 < end; ++p)
        if (p[0] == '\r' && p[1] == '\n')
            return p;
    return end;
}

bool startsWithNoCase(const char* p, const char* end, const char* name) {
    const size_t n = std::strlen(name);
    return static_cast<size_t>(end - p) >= n && strncasecmp(p, name, n) == 0;
}

}  // namespace

// --- Handlers ------------------------------------------------------------------------------

TwHTTPProxyAuthHandler::~TwHTTPProxyAuthHandler() = default;

void TwHTTPProxyAuthHandler::setCredentials(const TwHTTPProxyCredentials& credentials) {
    m_credentials = std::make_unique<TwHTTPProxyCredentials>(credentials);
}

const TwHTTPProxyCredentials* TwHTTPProxyAuthHandler::getCredentials() { return m_credentials.get(); }

bool TwHTTPProxyBasicAuthHandler::wantChallenge(const std::string& challenge) {
    const size_t end = challenge.find_first_of(" \t\r\n");
    // A challenge without parameters is not one Basic answers.
    if (end == std::string::npos)
        return false;
    return end >= 5 && strncasecmp(challenge.c_str(), "basic", 5) == 0;
}

bool TwHTTPProxyBasicAuthHandler::handleChallenge(const std::string&, std::string& answer) {
    TwFunctionTrace trace(s_log, "TwHTTProxyBasicAuthHandler::handleChallenge");
    if (m_bSent) {
        TW_LOG_INFO(s_log, "Credentials rejected");
        m_bFailed = true;
        return false;
    }
    m_bSent = true;
    const TwHTTPProxyCredentials* credentials = getCredentials();
    if (!credentials) {
        TW_LOG_INFO(s_log, "No credentials available");
        m_bFailed = true;
        return false;
    }
    const TwString joined = credentials->getUserName() + u":" + credentials->getPassword();
    std::string bytes;
    bytes.reserve(joined.size());
    for (char16_t c : joined)
        bytes.push_back(static_cast<char>(c & 0xff));
    answer = "Basic " + base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::fill(bytes.begin(), bytes.end(), '\0');
    TW_LOG_DEBUG3(s_log, "Hashed basic credentials: ");
    return true;
}

// --- Text operations -----------------------------------------------------------------------

bool TwHTTPProxyHelper::extractChallenges(const char* header, size_t length, std::vector<std::string>& challenges) {
    TwFunctionTrace trace(s_log, "TwHTTPProxyHelper::extractChallenges");
    const std::string copy(header, length);
    const char* begin = copy.c_str();
    const char* end = begin + length;
    for (const char* p = begin; p < end;) {
        const char* eol = findCrLf(p, end);
        if (startsWithNoCase(p, end, "Proxy-Authenticate")) {
            std::string value = extractHeaderValue(p, end);
            TW_LOG_DEBUG2(s_log, "Found challenge: " << value);
            challenges.push_back(std::move(value));
        }
        p = eol == end ? end : eol + 2;
    }
    return true;
}

std::string TwHTTPProxyHelper::extractHeaderValue(const char* lineStart, const char* blockEnd) {
    TwFunctionTrace trace(s_log, "TwHTTPProxyHelper::extractHeaderValue");
    const char* colon = lineStart;
    while (colon < blockEnd && *colon != ':')
        ++colon;
    if (colon >= blockEnd) {
        TW_LOG_DEBUG3(s_log, "Malformed header.");
        return "";
    }
    std::string value;
    const char* p = colon + 1;
    while (p < blockEnd && isBlank(*p))
        ++p;
    const char* eol = findCrLf(p, blockEnd);
    value.append(p, eol);
    // Lines that begin with a blank continue the value, joined without a separator.
    for (const char* next = eol == blockEnd ? blockEnd : eol + 2; next < blockEnd && (*next == ' ' || *next == '\t');) {
        const char* q = next;
        while (q < blockEnd && (*q == ' ' || *q == '\t'))
            ++q;
        const char* e = findCrLf(q, blockEnd);
        value.append(q, e);
        next = e == blockEnd ? blockEnd : e + 2;
    }
    TW_LOG_DEBUG3(s_log, "Header value: " << value);
    return value;
}

bool TwHTTPProxyHelper::matchesScheme(const std::string& challenge, const char* scheme) {
    const size_t n = std::strlen(scheme);
    if (challenge.size() < n || strncasecmp(challenge.c_str(), scheme, n) != 0)
        return false;
    return challenge.size() == n || isBlank(challenge[n]);
}

std::unique_ptr<TwHTTPProxyAuthHandler> TwHTTPProxyHelper::createAuthHandler(const std::vector<std::string>& challenges) {
    bool basic = false, ntlm = false;
    for (const auto& c : challenges) {
        TW_LOG_DEBUG3(s_log, "Checking challenge: " << c);
        if (!basic && matchesScheme(c, "basic")) {
            basic = true;
            continue;
        }
        if (!ntlm && matchesScheme(c, "ntlm"))
            ntlm = true;
    }
    if (ntlm) {
        TW_LOG_DEBUG2(s_log, "Creating NTLM authentication handler");
        return std::make_unique<TwHTTPProxyNTLMAuthHandler>(TwNTLMMode::useCurrentUserCredentials(),
                                                            new TwNTLMModeRecorder());
    }
    if (basic) {
        TW_LOG_DEBUG2(s_log, "Creating basic authentication handler");
        return std::make_unique<TwHTTPProxyBasicAuthHandler>();
    }
    TW_LOG_INFO(s_log, "No supported authentication scheme is available");
    return nullptr;
}

std::string TwHTTPProxyHelper::buildConnectRequest(const TwString& host, int port, const std::string& authorization) {
    const std::string h = toUtf8(host);
    std::string request = "CONNECT " + h + ":" + std::to_string(port) + " HTTP/1.1\r\n";
    request += "Host: " + h + "\r\n";
    if (!authorization.empty())
        request += "Proxy-Authorization: " + authorization + "\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n";
    request += "\r\n";
    return request;
}

int TwHTTPProxyHelper::findContentLength(const char* header, size_t length) {
    const char* end = header + length;
    for (const char* p = header; p < end;) {
        const char* eol = findCrLf(p, end);
        if (startsWithNoCase(p, end, "Content-Length")) {
            const long value = std::strtol(extractHeaderValue(p, end).c_str(), nullptr, 10);
            return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
        }
        p = eol == end ? end : eol + 2;
    }
    return -1;
}

std::string TwHTTPProxyHelper::loggableRequest(const std::string& request) {
    static const char kName[] = "\r\nProxy-Authorization: ";
    const size_t at = request.find(kName);
    if (at == std::string::npos)
        return request;
    const size_t valueStart = at + sizeof(kName) - 1;
    const size_t valueEnd = request.find("\r\n", valueStart);
    return request.substr(0, valueStart) + "(not shown)" + request.substr(valueEnd);
}

// --- One exchange --------------------------------------------------------------------------

TwHTTPProxyHelper::TwHTTPProxyHelper(const TwString& targetHost, int targetPort, const TwString& userName,
                                     const TwString& password, const TwString& domain, Sender sender, int maxAuthRounds)
    : m_targetHost(targetHost),
      m_targetPort(targetPort),
      m_userName(userName),
      m_password(password),
      m_domain(domain),
      m_sender(std::move(sender)),
      m_maxAuthRounds(maxAuthRounds) {}

TwHTTPProxyHelper::~TwHTTPProxyHelper() {
    std::fill(m_password.begin(), m_password.end(), u'\0');
}

bool TwHTTPProxyHelper::send(const std::string& request) { return m_sender && m_sender(request); }

int TwHTTPProxyHelper::authFailure() const {
    return dynamic_cast<const TwHTTPProxyNTLMAuthHandler*>(m_handler.get()) ? NTLM_FAILED : AUTH_FAILED;
}

void TwHTTPProxyHelper::issueConnect() {
    const std::vector<std::string> challenges{m_lastChallenge};
    m_handler = createAuthHandler(challenges);
    std::string answer;
    if (m_handler) {
        m_handler->setCredentials(TwHTTPProxyCredentials(m_userName, m_password, m_domain));
        if (!mayAnswerAgain() || !m_handler->handleChallenge(challenges.front(), answer)) {
            answer.clear();
            m_handler.reset();
        } else {
            ++m_rounds;
        }
    }
    const std::string request = buildConnectRequest(m_targetHost, m_targetPort, answer);
    TW_LOG_INFO(s_log, "Issuing CONNECT command to proxy '" << loggableRequest(request) << "' size=" << request.size());
    send(request);
}

int TwHTTPProxyHelper::handleInput(std::string& input) {
    m_reply = input;
    TW_LOG_DEBUG3(s_log, "handleInput: buffer: '" << m_reply.c_str() << "', size=" << m_reply.size());
    const char* text = m_reply.c_str();
    const char* space = std::strchr(text, ' ');
    if (!space) {
        if (m_reply.size() < 10)
            return CONTINUE;
        TW_LOG_ERROR(s_log, "handleInput: HTTP proxy returned bad response: '" << text << "'");
        return PROXY_FAILURE;
    }
    const int status = std::atoi(space + 1);
    const char* headerEnd = std::strstr(text, "\r\n\r\n");
    if (!headerEnd)
        return CONTINUE;
    m_headerLength = static_cast<size_t>(headerEnd - text) + 4;
    m_bReconnectPending = false;
    switch (status) {
    case 200:
        TW_LOG_INFO(s_log, "handleInput: HTTP proxy returned 200 (success)");
        m_bDone = true;
        TW_LOG_DEBUG2(s_log, "handleInput: skipping " << m_headerLength << " proxy bytes");
        input.erase(0, m_headerLength);
        return ESTABLISHED;
    case 302:
        m_bDone = true;
        TW_LOG_INFO(s_log, "handleResponse: HTTP proxy returned 302 (redirect)");
        return REDIRECTED;
    case 401:
    case 407: {
        const int contentLength = findContentLength(text, m_headerLength);
        // A negative length is no length at all.
        if (contentLength < 0) {
            TW_LOG_ERROR(s_log, "Couldn't find length of proxy server's response");
            return PROXY_FAILURE;
        }
        const size_t total = m_headerLength + static_cast<size_t>(contentLength);
        if (input.size() < total) {
            TW_LOG_DEBUG3(s_log, "Full proxy server response is not available");
            return CONTINUE;
        }
        TW_LOG_INFO(s_log, "handleResponse: HTTP proxy returned " << status << " (auth required)");
        TW_LOG_DEBUG2(s_log, "handleInput: skipping " << total << " proxy bytes");
        TW_LOG_DEBUG3(s_log, "handleInput: offset before skipping: " << 0);
        TW_LOG_DEBUG3(s_log, "handleInput: bytes available before skipping: " << input.size());
        input.erase(0, total);
        TW_LOG_DEBUG3(s_log, "handleInput: offset after skipping: " << total);
        return handleAuthRequired();
    }
    default:
        m_bDone = true;
        m_handler.reset();
        TW_LOG_INFO(s_log, "handleResponse: HTTP proxy returned " << status << " (handled as proxy failure)");
        return PROXY_FAILURE;
    }
}

int TwHTTPProxyHelper::handleAuthRequired() {
    TwFunctionTrace trace(s_log, "TwHTTPProxyHelper::handleAuthRequired");
    std::vector<std::string> challenges;
    if (!extractChallenges(m_reply.data(), m_headerLength, challenges)) {
        m_bDone = true;
        return PROXY_FAILURE;
    }
    if (!m_handler) {
        m_handler = createAuthHandler(challenges);
        if (!m_handler) {
            m_bDone = true;
            return PROXY_FAILURE;
        }
    }
    m_handler->setCredentials(TwHTTPProxyCredentials(m_userName, m_password, m_domain));
    const std::string* chosen = nullptr;
    for (const auto& c : challenges) {
        TW_LOG_DEBUG3(s_log, "Processing challenge: " << c);
        if (m_handler->wantChallenge(c)) {
            chosen = &c;
            break;
        }
    }
    if (!chosen) {
        TW_LOG_INFO(s_log, "No acceptable authentication challenges found.");
        m_bDone = true;
        return PROXY_FAILURE;
    }
    if (!mayAnswerAgain()) {
        TW_LOG_INFO(s_log, "Proxy authentication did not complete within " << m_maxAuthRounds << " rounds.");
        m_bDone = true;
        return authFailure();
    }
    std::string answer;
    if (m_handler->handleChallenge(*chosen, answer)) {
        ++m_rounds;
        const std::string request = buildConnectRequest(m_targetHost, m_targetPort, answer);
        TW_LOG_INFO(s_log, "Challenge accepted; issuing CONNECT command to proxy '" << loggableRequest(request)
                                                                                    << "' size=" << request.size());
        send(request);
        TW_LOG_DEBUG3(s_log, "Sent " << request.size() << " bytes to proxy");
        m_bReconnectPending = true;
        m_lastChallenge = *chosen;
        return CONTINUE;
    }
    TW_LOG_DEBUG3(s_log, "Challenge processing failed.");
    m_bDone = true;
    if (m_handler->hasFailed())
        return authFailure();
    return PROXY_FAILURE;
}
