#include "TwHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "TwException.h"
#include "TwLog.h"
#include "TwPlatformCodePage.h"

TW_LOG_CATEGORY(s_log, "framework.hash");

namespace {

// Short values only: one work area holds the whole result.
constexpr int kWorkArea = 256;
constexpr int kAesBlock = 16;

const EVP_MD* digestOf(int algorithm) {
    switch (algorithm) {
    case TwHash::HASH_MD5:
        return EVP_get_digestbyname("MD5");
    case TwHash::HASH_SHA1:
        return EVP_get_digestbyname("SHA1");
    default:
        return nullptr;
    }
}

bool digest(int algorithm, const uint8_t* a, size_t na, const uint8_t* b, size_t nb, uint8_t* out) {
    if (algorithm == TwHash::HASH_NONE) {
        TW_LOG_ERROR(s_log, "hash algorithm NONE is refused: its digest does not depend on the input");
        return false;
    }
    const EVP_MD* md = digestOf(algorithm);
    if (!md || !out)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && (na == 0 || EVP_DigestUpdate(ctx, a, na) == 1) &&
              (nb == 0 || EVP_DigestUpdate(ctx, b, nb) == 1);
    unsigned int written = 0;
    if (ok) {
        // The caller's output holds exactly digestLength bytes: finish into a local area.
        uint8_t result[EVP_MAX_MD_SIZE];
        ok = EVP_DigestFinal_ex(ctx, result, &written) == 1 &&
             written == static_cast<unsigned int>(TwHash::digestLength(algorithm));
        if (ok)
            std::memcpy(out, result, written);
    }
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool aes(bool encrypting, const uint8_t* data, int length, const uint8_t key[32], std::string& out) {
    // Padding adds up to one block when encrypting; the result must fit the work area.
    const int limit = encrypting ? kWorkArea - kAesBlock : kWorkArea;
    if (!key || length < 0 || length > limit || (length > 0 && !data))
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    uint8_t area[kWorkArea + kAesBlock];
    int produced = 0;
    int last = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypting ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, area, &produced, data, length) == 1 &&
              EVP_CipherFinal_ex(ctx, area + produced, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || produced + last <= 0)
        return false;
    out.assign(reinterpret_cast<const char*>(area), static_cast<size_t>(produced + last));
    OPENSSL_cleanse(area, sizeof area);
    return true;
}

}  // namespace

TwHash::TwHash() {
    // Makes the digests known by name.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

TwHash::~TwHash() = default;

TwHash& TwHash::instance() {
    static TwHash s_instance;
    return s_instance;
}

bool TwHash::isSupported(int algorithm) { return algorithm == HASH_MD5 || algorithm == HASH_SHA1; }

int TwHash::digestLength(int algorithm) {
    switch (algorithm) {
    case HASH_MD5:
        return 16;
    case HASH_SHA1:
        return 20;
    default:
        return 0;
    }
}

bool TwHash::hash(int algorithm, TwByteSpan first, TwByteSpan second, uint8_t* out) const {
    return digest(algorithm, first.data, first.length, second.data, second.length, out);
}

bool TwHash::hash(int algorithm, TwByteSpan first, const TwString& text, uint8_t* out) const {
    const std::string bytes = TwPlatform::toCodePage(text);
    return digest(algorithm, first.data, first.length, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                  out);
}

bool TwHash::hash(int algorithm, const uint8_t* first, uint32_t firstLength, const char16_t* text, int count,
                  uint8_t* out) const {
    std::string bytes;
    if (text && count > 0)
        bytes = TwPlatform::toCodePage(TwString(text, static_cast<size_t>(count)));
    return digest(algorithm, first, firstLength, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

bool TwHash::hashUtf8(int algorithm, TwByteSpan first, const TwString& text, uint8_t* out) const {
    const std::string bytes = toUtf8(text);
    return digest(algorithm, first.data, first.length, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                  out);
}

int TwHash::toHex(const uint8_t* bytes, char* out, int length) {
    if (!out)
        return -1;
    static const char digits[] = "0123456789ABCDEF";
    int n = 0;
    for (int i = 0; i < length; ++i) {
        out[n++] = digits[bytes[i] >> 4];
        out[n++] = digits[bytes[i] & 15];
    }
    out[n] = '\0';
    return n;
}

void TwHash::random(uint8_t* bytes, size_t length) const {
    while (length > 0) {
        const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        if (RAND_bytes(bytes, chunk) != 1)
            TW_THROW(s_log, TwIoException(u"Could not get random bytes"));
        bytes += chunk;
        length -= static_cast<size_t>(chunk);
    }
}

bool TwHash::encrypt(const uint8_t* data, int length, const uint8_t key[32], std::string& out) const {
    return aes(true, data, length, key, out);
}

bool TwHash::decrypt(const uint8_t* data, int length, const uint8_t key[32], std::string& out) const {
    return aes(false, data, length, key, out);
}
