#pragma once
// The records of the protocol handshake and of channel creation, and the login statuses that
// their results carry.
//
// Message types and their bodies (a request with flags 0, its reply with flags 1):
//   "tw.hello"          TwHelloRequest          -> TwHelloResponse
//   "tw.auth"           TwAuthenticationRequest -> TwAuthResponse
//   "tw.createchannel"  TwCreateChanState       -> TwCreateChanState
//   "tw.heartbeat"      TwEmptyMessage          -> TwEmptyMessage
//   "tw.proto.close"    TwEmptyMessage
//   "tw_proto_error"    TwEmptyMessage, the error in the header's status and status text
#include <cstdint>
#include <memory>

#include "TwCapability.h"
#include "TwObject.h"
#include "TwString.h"

class TwContigBuf;

// A byte string of a record: salt, nonce, hashes. Null when there is none.
using TwByteString = std::shared_ptr<TwContigBuf>;

// The outcome of a handshake; also the result codes of the hello and auth responses.
enum TwLoginStatus : int32_t {
    TW_LOGIN_SUCCESS = 0,
    TW_LOGIN_FAILED_UNKNOWN_USER = 1,
    TW_LOGIN_FAILED_PASSWORD = 2,
    TW_LOGIN_FAILED_DISABLED_USER = 3,
    TW_LOGIN_FAILED_ERROR = 4,
    TW_LOGIN_FAILED_TOO_MANY_FAILURES = 5,
    TW_LOGIN_FAILED_CAPABILITIES = 6,
    TW_LOGIN_FAILED_UNVERIFIED = 7,
    TW_LOGIN_FAILED_CONNECTION = 8,
    TW_LOGIN_FAILED_PROXY_CONNECTION = 9,
    TW_LOGIN_FAILED_PROXY_AUTH = 10,
    TW_LOGIN_FAILED_PROXY_AUTH_NTLM = 11,
    TW_LOGIN_FAILED_METADATA_GENERATION_MISMATCH = 12,
    TW_LOGIN_FAILED_REDIRECTION_NEEDED = 13,
    TW_LOGIN_FAILED_TWOFA_REQUIRED = 14,
};

// The status's text as the peer and the logs know it ("success" .. "failed_twofa_required");
// the empty text for any other number.
const char* twLoginStatusText(int32_t status);

// Where the user's server is, handed out with a redirect.
class TwRedirectionEndPoint : public TwObject {
public:
    TwRedirectionEndPoint() = default;
    TwRedirectionEndPoint(const TwString& host, uint16_t port, int64_t ttl, bool ssl)
        : host(host), port(port), ttl(ttl), ssl(ssl) {}
    TwRedirectionEndPoint(const TwRedirectionEndPoint&) = default;
    TwRedirectionEndPoint& operator=(const TwRedirectionEndPoint& other);

    // All four members, the host compared exactly.
    bool operator==(const TwRedirectionEndPoint& other) const;
    bool operator!=(const TwRedirectionEndPoint& other) const { return !(*this == other); }

    // "host", "port", "ttl" and "ssl", all required.
    void exchange(TwRecordExchange& ex) override;

    TwString host;
    uint16_t port = 0;
    int64_t ttl = 0;
    bool ssl = false;
};

// The client's hello.
class TwHelloRequest : public TwObject {
public:
    // "username", "domain" and "agentInfo", all required.
    void exchange(TwRecordExchange& ex) override;

    TwString username;
    TwString domain;
    TwCapability agentInfo;
};

// The server's answer to a hello.
class TwHelloResponse : public TwObject {
public:
    TwHelloResponse() = default;
    TwHelloResponse(const TwHelloResponse&) = default;

    // Required: "heartbeatInterval", "hashAlgorithm", "salt", "nonce", "agentInfo", "result";
    // "redirectionEndPoint" is written only when it differs from the empty end point and loads
    // as the empty end point when missing or not a record.
    void exchange(TwRecordExchange& ex) override;

    // Seconds; 0 until set (a response for an unknown user carries no interval).
    int32_t heartbeatInterval = 0;
    // A hash algorithm code (TwHash); 0 until set.
    int32_t hashAlgorithm = 0;
    TwByteString salt;
    TwByteString nonce;
    TwCapability agentInfo;
    int32_t result = 0;
    TwRedirectionEndPoint redirectionEndPoint;
};

// The client's proof of the password.
class TwAuthenticationRequest : public TwObject {
public:
    // "hash" required; "twofahash" written only when there is one.
    void exchange(TwRecordExchange& ex) override;

    TwByteString hash;
    TwByteString twofahash;
};

// The server's answer to the authentication.
class TwAuthResponse : public TwObject {
public:
    enum : uint32_t { NO_GENERATION = 0xFFFFFFFFu };

    // Required: "authenticationResult", "userId", "displayName"; "metdataGeneration" (spelled
    // so on the wire) defaults to NO_GENERATION and "stime" to 0.
    void exchange(TwRecordExchange& ex) override;

    int32_t authenticationResult = 0;
    int32_t userId = -1;
    TwString displayName;
    uint32_t metdataGeneration = NO_GENERATION;
    int64_t stime = 0;
};

// A channel-creation request and its reply.
class TwCreateChanState : public TwObject {
public:
    // "channelID" and "objectType", both required.
    void exchange(TwRecordExchange& ex) override;

    int32_t channelID = -1;
    TwString objectType;
};
