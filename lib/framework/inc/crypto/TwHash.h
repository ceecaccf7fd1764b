#pragma once
// Digests, hexadecimal text, random bytes and short AES values for the handshake and the
// stored logins.
//
// The password proof of the handshake is built from digests: the password hash is the digest of
// the salt followed by the password's UTF-8 bytes, and the response is the digest of the nonce
// followed by the password hash. MD5 and SHA-1 are the algorithms; the code of "NONE" is known
// but refused everywhere, since its digest is the same for every input and would let any
// password pass.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TwByteSpan.h"
#include "TwString.h"

class TwHash {
public:
    // Hash algorithm codes, shared by the protocol settings, the hello response and the
    // stored logins.
    enum Algorithm : int { HASH_NONE = 1, HASH_MD5 = 2, HASH_SHA1 = 3 };
    // The bytes of a fresh handshake nonce.
    enum : uint32_t { NONCE_LENGTH = 16 };
    // The largest digest any algorithm produces.
    enum : uint32_t { MAX_DIGEST_LENGTH = 20 };

    TwHash();
    virtual ~TwHash();

    // The process-wide instance; every operation may run on any thread at once.
    static TwHash& instance();

    // True for the algorithms that compute digests (MD5 and SHA-1).
    static bool isSupported(int algorithm);
    // 16 for MD5, 20 for SHA-1; 0 for NONE and every unknown code.
    static int digestLength(int algorithm);

    // The digest of first followed by second, written to out (digestLength bytes). False, with
    // nothing written, for NONE and unknown codes.
    bool hash(int algorithm, TwByteSpan first, TwByteSpan second, uint8_t* out) const;
    // The second run is the text in the system's code page, without a terminating zero.
    bool hash(int algorithm, TwByteSpan first, const TwString& text, uint8_t* out) const;
    // The text is its first count characters (none for a null text).
    bool hash(int algorithm, const uint8_t* first, uint32_t firstLength, const char16_t* text, int count,
              uint8_t* out) const;
    // The second run is the text's UTF-8 bytes, each UTF-16 unit encoded on its own (the salted
    // password hash of the stored logins).
    bool hashUtf8(int algorithm, TwByteSpan first, const TwString& text, uint8_t* out) const;

    // Two upper-case hexadecimal digits per byte, high half first, then a zero; returns the
    // digits written (twice the length), or -1 with nothing written for a null output. The
    // output holds 2 * length + 1 characters.
    static int toHex(const uint8_t* bytes, char* out, int length);

    // Overwrites the bytes with cryptographically strong random bytes. Throws TwIoException
    // when the generator cannot deliver.
    void random(uint8_t* bytes, size_t length) const;
    // The span must view bytes its holder may write.
    void random(TwByteSpan span) const { random(const_cast<uint8_t*>(span.data), span.length); }

    // AES-256 in ECB mode with PKCS#7 padding, for short values: at most 240 bytes to encrypt,
    // 256 to decrypt. True when at least one byte was produced; on failure the output is
    // unchanged.
    bool encrypt(const uint8_t* data, int length, const uint8_t key[32], std::string& out) const;
    bool decrypt(const uint8_t* data, int length, const uint8_t key[32], std::string& out) const;

    TwHash(const TwHash&) = delete;
    TwHash& operator=(const TwHash&) = delete;
};
