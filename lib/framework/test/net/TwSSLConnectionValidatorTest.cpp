#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include "TwSocketTestSupport.h"
#include "TwSSLConnectionValidator.h"
#include "TwTestSupport.h"

namespace {

using twtest::TestCertificate;

struct NameCase {
    const char* expected;
    bool match;
};

void expectMatches(const TestCertificate& cert, std::initializer_list<NameCase> cases) {
    for (const auto& c : cases) {
        TwSSLConnectionValidator v(fromUtf8(c.expected));
        EXPECT_EQ(v.verifyCertificate(cert.cert()), c.match) << "expected name " << c.expected;
    }
}

TEST(SSLConnectionValidatorTest, CommonNameWithoutAlternativeNames) {
    expectMatches(TestCertificate("Server.Example.com"),
                  {{"server.example.com", true}, {"SERVER.EXAMPLE.COM", true}, {"server.example.co", false},
                   {"xserver.example.com", false}, {"", false}});
}

TEST(SSLConnectionValidatorTest, WildcardStandsForOneWholeLeftMostLabel) {
    expectMatches(TestCertificate("*.example.com"),
                  {{"a.example.com", true},
                   {"A.EXAMPLE.COM", true},
                   {"a.b.example.com", false},
                   {".example.com", false},
                   {"example.com", false},
                   {"a.example.com.evil.org", false}});
    expectMatches(TestCertificate("f*.example.com"), {{"foo.example.com", false}, {"f*.example.com", true}});
    expectMatches(TestCertificate("*.com"), {{"example.com", false}});
}

TEST(SSLConnectionValidatorTest, BareAsteriskMatchesNothing) {
    expectMatches(TestCertificate("*"), {{"example.com", false}, {"localhost", false}, {"a.b.c", false}});
}

TEST(SSLConnectionValidatorTest, AlternativeNamesComeBeforeTheCommonName) {
    TestCertificate cert("cn.example.com", {"good.example.com", "*.wild.example.org"}, {"127.0.0.1"});
    expectMatches(cert, {{"good.example.com", true},
                         {"x.wild.example.org", true},
                         {"cn.example.com", false},
                         {"127.0.0.1", true},
                         {"127.0.0.2", false}});
    // An address is matched against the address entries only.
    expectMatches(TestCertificate("127.0.0.1"), {{"127.0.0.1", false}});
}

TEST(SSLConnectionValidatorTest, MismatchAndEmptyNameAreLoggedErrors) {
    twtest::LogCapture log("framework.connection.ssl");
    TwSSLConnectionValidator v(u"host.example.com");
    EXPECT_FALSE(v.verifyCertificate(TestCertificate("other.example.com").cert()));
    EXPECT_TRUE(log.contains("verifyHostname: Certificate subject other.example.com does not match configured host "
                             "host.example.com"));
    EXPECT_FALSE(v.verifyCertificate(TestCertificate("").cert()));
    EXPECT_TRUE(log.contains("verifyHostname: empty peer name in certificate"));
}

TEST(SSLConnectionValidatorTest, ChecksThePeerOfARealTlsSession) {
    TestCertificate cert("", {"localhost"});
    twtest::TlsEchoServer server(cert);
    int fd = twtest::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    ssl_st* ssl = twtest::tlsClientHandshake(fd, cert);
    ASSERT_NE(ssl, nullptr);
    EXPECT_TRUE(TwSSLConnectionValidator(u"localhost").verifyHostname(ssl));
    EXPECT_FALSE(TwSSLConnectionValidator(u"127.0.0.1").verifyHostname(ssl));
    twtest::freeTlsClient(ssl);
    ::close(fd);

    // A session without a peer certificate fails without a log line.
    twtest::LogCapture log("framework.connection.ssl");
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* idle = SSL_new(ctx);
    EXPECT_FALSE(TwSSLConnectionValidator(u"localhost").verifyHostname(idle));
    EXPECT_TRUE(log.lines().empty());
    SSL_free(idle);
    SSL_CTX_free(ctx);
}

}  // namespace
