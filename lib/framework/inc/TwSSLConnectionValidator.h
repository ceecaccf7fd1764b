#pragma once
// Checks that a TLS server's certificate names the host the client meant to reach: subject
// alternative names first (the common name only without them), a wildcard only as the whole
// left-most label, letters compared without regard to case. An address is matched against
// the certificate's IP addresses.
#include "TwString.h"

struct ssl_st;

class TwSSLConnectionValidator {
public:
    explicit TwSSLConnectionValidator(const TwString& expectedName);
    // True when the peer certificate of the TLS connection names the expected host.
    bool verifyHostname(ssl_st* ssl) const;
    // True when the text is an IPv4 or IPv6 address.
    static bool isIpAddress(const std::string& host);

private:
    TwString m_expectedName;
};
