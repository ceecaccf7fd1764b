#pragma once
// Checks that a TLS server's certificate names the host the client meant to reach.
//
// The rule is the standard one for TLS clients: the certificate's DNS subject alternative names
// when it has any, its subject common name otherwise; names compare without regard to case; a
// wildcard stands only for the whole left-most label and only when at least two labels follow
// it (so a bare "*" or "*.com" matches nothing, and "f*.example.com" is no wildcard). An
// expected name that is an IP address matches the certificate's IP address entries. Whether
// the chain is trusted is the TLS handshake's part; this only compares names.
#include <string>

#include "TwString.h"

struct ssl_st;
struct x509_st;

class TwSSLConnectionValidator {
public:
    explicit TwSSLConnectionValidator(const TwString& expectedName);

    // True when the peer certificate of the stream's TLS session matches the expected name.
    template <class Stream>
    bool verifyHostname(Stream& stream) const {
        return verifyHostname(stream.ssl());
    }
    // As above for an OpenSSL session; false without a peer certificate (nothing is logged).
    bool verifyHostname(ssl_st* ssl) const;
    // The name check on a certificate.
    bool verifyCertificate(x509_st* certificate) const;

    // True when the text is an IPv4 or IPv6 address.
    static bool isIpAddress(const std::string& host);

    const TwString& getExpectedName() const { return m_expectedName; }

private:
    TwString m_expectedName;
};
