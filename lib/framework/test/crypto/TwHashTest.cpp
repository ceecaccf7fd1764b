// Digests, the salted password proof, hexadecimal text, random bytes, AES values and byte spans.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TwByteSpan.h"
#include "TwHash.h"
#include "TwPlatformCodePage.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TwByteSpan spanOf(const std::string& s) { return TwByteSpan(s.data(), static_cast<uint32_t>(s.size())); }
TwByteSpan spanOf(const Bytes& b) { return TwByteSpan(b.data(), static_cast<uint32_t>(b.size())); }

Bytes digestOf(int algorithm, TwByteSpan a, TwByteSpan b) {
    Bytes out(TwHash::digestLength(algorithm));
    EXPECT_TRUE(TwHash::instance().hash(algorithm, a, b, out.data()));
    return out;
}

// Expected digests below were computed outside the program (openssl dgst, Python hashlib).
TEST(TwHash, DigestsOfKnownInputsWhateverTheSplit) {
    const Bytes sha1abc = fromHex("a9993e364706816aba3e25717850c26c9cd0d89d");
    const Bytes md5abc = fromHex("900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digestOf(TwHash::HASH_SHA1, spanOf(std::string("abc")), TwByteSpan()), sha1abc);
    EXPECT_EQ(digestOf(TwHash::HASH_SHA1, spanOf(std::string("ab")), spanOf(std::string("c"))), sha1abc);
    EXPECT_EQ(digestOf(TwHash::HASH_SHA1, TwByteSpan(), spanOf(std::string("abc"))), sha1abc);
    EXPECT_EQ(digestOf(TwHash::HASH_MD5, spanOf(std::string("a")), spanOf(std::string("bc"))), md5abc);
    EXPECT_EQ(TwHash::digestLength(TwHash::HASH_MD5), 16);
    EXPECT_EQ(TwHash::digestLength(TwHash::HASH_SHA1), 20);
}

TEST(TwHash, SaltedPasswordHashAndNonceResponse) {
    const std::string salt("NaCl\x01\x02", 6);
    Bytes nonce(16);
    for (int i = 0; i < 16; ++i)
        nonce[i] = static_cast<uint8_t>(i);
    struct Case {
        int algorithm;
        const char* passwordHash;
        const char* response;
    };
    const Case cases[] = {
        {TwHash::HASH_MD5, "226cd9e168bbb1404be86d59fc7f7284", "234ec46161b08b5c9f97d94f7ca1ee4e"},
        {TwHash::HASH_SHA1, "82830646671a05f912fb83a9bcc805a84b202ec6", "2ebfc9f203830870d2dc265b0340b20f43abd56c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        Bytes passwordHash(TwHash::digestLength(c.algorithm));
        ASSERT_TRUE(TwHash::instance().hashUtf8(c.algorithm, spanOf(salt), u"p\u00e4ss", passwordHash.data()));
        EXPECT_EQ(passwordHash, fromHex(c.passwordHash));
        // The nonce is hashed whole, all 16 bytes.
        EXPECT_EQ(digestOf(c.algorithm, spanOf(nonce), spanOf(passwordHash)), fromHex(c.response));
    }
}

TEST(TwHash, Utf8FormEncodesEachUnitOnItsOwn) {
    // U+1F600 as two three-byte sequences (ed a0 bd, ed b8 80), not one four-byte one.
    Bytes out(20);
    ASSERT_TRUE(TwHash::instance().hashUtf8(TwHash::HASH_SHA1, spanOf(std::string("NaCl\x01\x02", 6)),
                                            u"a\U0001F600", out.data()));
    EXPECT_EQ(out, fromHex("d782405c49325d04feb46b156ce42bf9d15e33d7"));
}

TEST(TwHash, TextFormsUseTheCodePage) {
    // In windows-1252 U+00E4 is the single byte e4.
    const std::string saved = TwPlatform::codePage();
    TwPlatform::setCodePage("windows-1252");
    const std::string salt("NaCl\x01\x02", 6);
    const Bytes expected = fromHex("ab1bac88c73b4f2bfc4ab503f8ece2bd104e1baf");
    Bytes a(20), b(20);
    EXPECT_TRUE(TwHash::instance().hash(TwHash::HASH_SHA1, spanOf(salt), TwString(u"p\u00e4ss"), a.data()));
    const char16_t text[] = u"p\u00e4ssIGNORED";
    EXPECT_TRUE(TwHash::instance().hash(TwHash::HASH_SHA1, reinterpret_cast<const uint8_t*>(salt.data()), 6, text, 4,
                                        b.data()));
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
    // A null or empty text adds nothing.
    Bytes c(20);
    EXPECT_TRUE(TwHash::instance().hash(TwHash::HASH_SHA1, reinterpret_cast<const uint8_t*>("abc"), 3, nullptr, 5,
                                        c.data()));
    EXPECT_EQ(c, fromHex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    TwPlatform::setCodePage(saved);
}

TEST(TwHash, NoneAndUnknownAlgorithmsAreRefused) {
    // NONE would give the same digest for every password.
    for (int algorithm : {int(TwHash::HASH_NONE), 0, 4, -1}) {
        SCOPED_TRACE(algorithm);
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_FALSE(TwHash::isSupported(algorithm));
        EXPECT_EQ(TwHash::digestLength(algorithm), 0);
        EXPECT_FALSE(TwHash::instance().hash(algorithm, spanOf(std::string("x")), spanOf(std::string("y")), out));
        EXPECT_FALSE(TwHash::instance().hashUtf8(algorithm, spanOf(std::string("x")), u"y", out));
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(out[1], 0xEE);
    }
}

TEST(TwHash, HexText) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x5F};
    char out[7] = "zzzzzz";
    EXPECT_EQ(TwHash::toHex(bytes, out, 2), 4);
    EXPECT_STREQ(out, "00AB");
    EXPECT_EQ(TwHash::toHex(bytes, out, 3), 6);
    EXPECT_STREQ(out, "00AB5F");
    EXPECT_EQ(TwHash::toHex(bytes, out, 0), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(TwHash::toHex(bytes, nullptr, 2), -1);
}

TEST(TwHash, RandomFillsEveryByte) {
    // Two draws that agree, or a draw that leaves the zeros, mean the bytes were not drawn.
    Bytes a(64, 0), b(64, 0);
    TwHash::instance().random(spanOf(a));
    TwHash::instance().random(spanOf(b));
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(64, 0));
    Bytes nonceA(TwHash::NONCE_LENGTH), nonceB(TwHash::NONCE_LENGTH);
    TwHash::instance().random(spanOf(nonceA));
    TwHash::instance().random(spanOf(nonceB));
    EXPECT_NE(nonceA, nonceB);
}

TEST(TwHash, AesRoundTripAndKnownValue) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(i);
    const std::string plain = "second-factor-id";
    std::string cipher;
    ASSERT_TRUE(TwHash::instance().encrypt(reinterpret_cast<const uint8_t*>(plain.data()), 16, key, cipher));
    // openssl enc -aes-256-ecb: 16 bytes of data and a whole block of padding.
    const Bytes expected = fromHex("3e56460a81e51114bae0936070c89dc09f3b7504926f8bd36e3118e903a4cd4a");
    EXPECT_EQ(Bytes(cipher.begin(), cipher.end()), expected);
    std::string back;
    ASSERT_TRUE(TwHash::instance().decrypt(reinterpret_cast<const uint8_t*>(cipher.data()),
                                           static_cast<int>(cipher.size()), key, back));
    EXPECT_EQ(back, plain);

    // The largest value that fits the work area, encrypted and decrypted.
    const std::string big(240, 'q');
    std::string bigCipher, bigBack;
    ASSERT_TRUE(TwHash::instance().encrypt(reinterpret_cast<const uint8_t*>(big.data()), 240, key, bigCipher));
    EXPECT_EQ(bigCipher.size(), 256u);
    ASSERT_TRUE(TwHash::instance().decrypt(reinterpret_cast<const uint8_t*>(bigCipher.data()), 256, key, bigBack));
    EXPECT_EQ(bigBack, big);
}

TEST(TwHash, AesFailuresLeaveTheOutput) {
    uint8_t key[32] = {1};
    std::string out = "unchanged";
    const std::string tooBig(241, 'x');
    EXPECT_FALSE(TwHash::instance().encrypt(reinterpret_cast<const uint8_t*>(tooBig.data()), 241, key, out));
    const std::string partial(15, 'x');
    EXPECT_FALSE(TwHash::instance().decrypt(reinterpret_cast<const uint8_t*>(partial.data()), 15, key, out));
    const std::string tooLong(272, 'x');
    EXPECT_FALSE(TwHash::instance().decrypt(reinterpret_cast<const uint8_t*>(tooLong.data()), 272, key, out));
    // A block that decrypts to bad padding with this key.
    std::string cipher;
    uint8_t otherKey[32] = {2};
    ASSERT_TRUE(TwHash::instance().encrypt(reinterpret_cast<const uint8_t*>("abc"), 3, otherKey, cipher));
    EXPECT_FALSE(TwHash::instance().decrypt(reinterpret_cast<const uint8_t*>(cipher.data()),
                                            static_cast<int>(cipher.size()), key, out));
    EXPECT_EQ(out, "unchanged");
}

TEST(TwByteSpan, OrderAndEquality) {
    const std::string ab = "ab", abc = "abc", abd = "abd";
    const uint8_t hi[] = {0x80}, lo[] = {0x7F};
    EXPECT_LT(spanOf(ab), spanOf(abc));
    EXPECT_GT(spanOf(abd), spanOf(abc));
    EXPECT_GT(TwByteSpan(hi, 1), TwByteSpan(lo, 1));
    EXPECT_EQ(spanOf(abc), spanOf(std::string("abc")));
    EXPECT_LE(spanOf(abc), spanOf(abc));
    EXPECT_GE(spanOf(abc), spanOf(ab));
    EXPECT_NE(spanOf(abc), spanOf(abd));
    EXPECT_EQ(TwByteSpan(), TwByteSpan(abc.data(), 0));
    EXPECT_EQ(spanOf(ab).compare(spanOf(abc)), -1);
    EXPECT_EQ(spanOf(abd).compare(spanOf(abc)), 1);
}

TEST(TwByteSpan, PrintedForms) {
    const uint8_t bytes[] = {0x0A, 0xFF};
    std::ostringstream s;
    s << TwByteSpan(bytes, 2) << " " << 10;
    EXPECT_EQ(s.str(), "cb=2,data=[aff] 10");

    const Bytes big(128, 1);
    std::ostringstream b;
    b << TwByteSpan(big.data(), 128);
    EXPECT_EQ(b.str().rfind("p=", 0), 0u);
    EXPECT_NE(b.str().find(" cb=128"), std::string::npos);

    std::ostringstream n;
    const TwByteSpan* none = nullptr;
    n << none << " " << TwByteSpan();
    EXPECT_EQ(n.str().substr(0, 5), "null ");
    EXPECT_NE(n.str().find("cb=0"), std::string::npos);
}

}  // namespace
