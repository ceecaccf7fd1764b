#include "TwSSLConnectionValidator.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.connection.ssl");

TwSSLConnectionValidator::TwSSLConnectionValidator(const TwString& expectedName) : m_expectedName(expectedName) {
    TW_LOG_DEBUG2(s_log, "Expected SSL peer name: " << m_expectedName);
}

bool TwSSLConnectionValidator::isIpAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool TwSSLConnectionValidator::verifyHostname(ssl_st* ssl) const {
    if (!ssl)
        return false;
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), &X509_free);
    if (!cert)
        return false;
    const std::string host = toUtf8(m_expectedName);
    if (host.empty()) {
        TW_LOG_ERROR(s_log, "verifyHostname: empty peer name");
        return false;
    }
    const int match = isIpAddress(host)
                          ? X509_check_ip_asc(cert.get(), host.c_str(), 0)
                          : X509_check_host(cert.get(), host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                            nullptr);
    if (match == 1)
        return true;
    char subject[256] = {0};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
    TW_LOG_ERROR(s_log, "verifyHostname: Certificate subject " << subject << " does not match configured host "
                                                               << m_expectedName);
    return false;
}
