#include "TwHandshakeRecords.h"

#include "TwContigBuf.h"
#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwHelloRequest> s_helloRequest(typeid(TwHelloRequest), u"TwHelloRequest", u"TwObject");
const TwObjectFactoryT<TwHelloResponse> s_helloResponse(typeid(TwHelloResponse), u"TwHelloResponse", u"TwObject");
const TwObjectFactoryT<TwRedirectionEndPoint> s_endPoint(typeid(TwRedirectionEndPoint), u"TwRedirectionEndPoint",
                                                         u"TwObject");
const TwObjectFactoryT<TwAuthenticationRequest> s_authRequest(typeid(TwAuthenticationRequest),
                                                              u"TwAuthenticationRequest", u"TwObject");
const TwObjectFactoryT<TwAuthResponse> s_authResponse(typeid(TwAuthResponse), u"TwAuthResponse", u"TwObject");
const TwObjectFactoryT<TwCreateChanState> s_createChan(typeid(TwCreateChanState), u"TwCreateChanState", u"TwObject");

// Every field of these records carries this flag word.
constexpr uint8_t kFlags = TwRecordField::KEEP_FLAGS;

const char* const kLoginStatusTexts[] = {
    "success",
    "failed_unknown_user",
    "failed_password",
    "failed_disabled_user",
    "failed_error",
    "failed_too_many_failures",
    "failed_capabilities",
    "failed_unverified",
    "failed_connection",
    "failed_proxy_connection",
    "failed_proxy_auth",
    "failed_proxy_auth_ntlm",
    "failed_metadata_geration_mismatch",
    "failed_redirection_needd",
    "failed_twofa_required",
};

}  // namespace

const char* twLoginStatusText(int32_t status) {
    constexpr int32_t count = static_cast<int32_t>(sizeof kLoginStatusTexts / sizeof kLoginStatusTexts[0]);
    return status >= 0 && status < count ? kLoginStatusTexts[status] : "";
}

TwRedirectionEndPoint& TwRedirectionEndPoint::operator=(const TwRedirectionEndPoint& other) {
    host = other.host;
    port = other.port;
    ttl = other.ttl;
    ssl = other.ssl;
    return *this;
}

bool TwRedirectionEndPoint::operator==(const TwRedirectionEndPoint& o) const {
    return host == o.host && port == o.port && ttl == o.ttl && ssl == o.ssl;
}

void TwRedirectionEndPoint::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("host", host, kFlags);
    ex.exchange("port", port, kFlags);
    ex.exchange("ttl", ttl, kFlags);
    ex.exchange("ssl", ssl, kFlags);
}

void TwHelloRequest::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("username", username, kFlags);
    ex.exchange("domain", domain, kFlags);
    ex.exchange("agentInfo", agentInfo, kFlags);
}

void TwHelloResponse::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("heartbeatInterval", heartbeatInterval, kFlags);
    ex.exchange("hashAlgorithm", hashAlgorithm, kFlags);
    ex.exchange("salt", salt, kFlags);
    ex.exchange("nonce", nonce, kFlags);
    ex.exchange("agentInfo", agentInfo, kFlags);
    ex.exchange("result", result, kFlags);
    ex.exchangeWithDefault("redirectionEndPoint", redirectionEndPoint, TwRedirectionEndPoint(), kFlags);
}

void TwAuthenticationRequest::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("hash", hash, kFlags);
    ex.exchangeWithDefault("twofahash", twofahash, TwByteString(), kFlags);
}

void TwAuthResponse::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("authenticationResult", authenticationResult, kFlags);
    ex.exchange("userId", userId, kFlags);
    ex.exchange("displayName", displayName, kFlags);
    ex.exchangeWithDefault("metdataGeneration", metdataGeneration, uint32_t(NO_GENERATION), kFlags);
    ex.exchangeWithDefault("stime", stime, int64_t(0), kFlags);
}

void TwCreateChanState::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("channelID", channelID, kFlags);
    ex.exchange("objectType", objectType, kFlags);
}
