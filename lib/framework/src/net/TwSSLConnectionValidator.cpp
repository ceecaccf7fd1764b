#include "TwSSLConnectionValidator.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.connection.ssl");

namespace {

// The names the certificate offers, for the log: its DNS and IP address alternative names, or
// its common name when it has no DNS name.
std::string certificateNames(X509* cert) {
    std::string names;
    bool haveDns = false;
    auto add = [&names](const std::string& n) {
        if (!names.empty())
            names += ", ";
        names += n;
    };
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
        const GENERAL_NAME* gen = sk_GENERAL_NAME_value(gens, i);
        if (gen->type == GEN_DNS) {
            const ASN1_IA5STRING* s = gen->d.dNSName;
            add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)));
            haveDns = true;
        } else if (gen->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* s = gen->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {0};
            const int len = ASN1_STRING_length(s);
            if (len == 4 || len == 16)
                inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof(text));
            if (text[0])
                add(text);
        }
    }
    GENERAL_NAMES_free(gens);
    if (!haveDns) {
        char cn[256] = {0};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn)) > 0 && cn[0])
            add(cn);
    }
    return names;
}

}  // namespace

bool TwSSLConnectionValidator::isIpAddress(const std::string& name) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

TwSSLConnectionValidator::TwSSLConnectionValidator(const TwString& expectedName) : m_expectedName(expectedName) {
    TW_LOG_DEBUG2(s_log, "Expected SSL peer name: " << m_expectedName);
}

bool TwSSLConnectionValidator::verifyHostname(ssl_st* ssl) const {
    if (!ssl)
        return false;
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return false;
    const bool ok = verifyCertificate(cert);
    X509_free(cert);
    return ok;
}

bool TwSSLConnectionValidator::verifyCertificate(x509_st* cert) const {
    if (!cert)
        return false;
    TwString names;
    decodeUtf8(certificateNames(cert).c_str(), names);
    TW_LOG_DEBUG2(s_log, "SSL peer name: " << names);
    if (names.empty()) {
        TW_LOG_ERROR(s_log, "verifyHostname: empty peer name in certificate");
        return false;
    }
    const std::string expected = toUtf8(m_expectedName);
    int rc = 0;
    // A name with a leading dot is no host name (OpenSSL would take it for "any host in the
    // domain").
    if (expected.empty() || expected[0] == '.')
        rc = 0;
    else if (isIpAddress(expected))
        rc = X509_check_ip_asc(cert, expected.c_str(), 0);
    else
        rc = X509_check_host(cert, expected.data(), expected.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    if (rc == 1)
        return true;
    TW_LOG_ERROR(s_log, "verifyHostname: Certificate subject " << names << " does not match configured host "
                                                               << m_expectedName);
    return false;
}
