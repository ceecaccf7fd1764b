#pragma once
// The framework's text type and its UTF-8 conversions.
//
// TwString is 16-bit UTF-16 text. Text crosses to UTF-8 one UTF-16 code unit at a time, so a
// character beyond U+FFFF is written as its two surrogate halves, each a three-byte sequence;
// stored records and log files hold text in this form and the decoder reads it back.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

using TwString = std::u16string;

// Writes the UTF-8 bytes of one value (a UTF-16 unit or any code point) to out (room for 4
// bytes); returns the number written, 0 for values above 0x10FFFF.
int encodeUtf8Char(uint32_t value, char* out);

// Decodes one UTF-8 sequence of at most `avail` bytes. Writes one unit, or two (a surrogate
// pair) for a four-byte sequence, to out and sets `units`. Overlong, truncated and invalid
// sequences decode to U+FFFD. Returns the number of bytes used (at least 1 when avail > 0).
size_t decodeUtf8Char(const char* in, size_t avail, char16_t out[2], int& units);

// The number of bytes encodeUtf8Char gives a UTF-16 unit: 1, 2 or 3.
int utf8CharLength(char16_t unit);

// Clears out, then appends the bytes of every code unit up to the terminating NUL.
void encodeUtf8(const char16_t* text, std::string& out);
// Clears out, then appends one or two units per sequence, stopping at the first NUL byte.
void decodeUtf8(const char* text, TwString& out);
void decodeUtf8(const char* text, size_t length, TwString& out);

// Convenience forms of the two above.
std::string toUtf8(const TwString& text);
std::string toUtf8(const char16_t* text);
TwString fromUtf8(const std::string& text);
TwString fromUtf8(const char* text);

// Text handed to the operating system (paths, names, environment): standard UTF-8, in which a
// surrogate pair is one four-byte sequence. A lone surrogate keeps its three-byte form so that
// nothing is lost. fromUtf8 reads both forms back.
std::string toSystemUtf8(const TwString& text);

// Bytes that should be UTF-8 (names a peer or a file gave), made fit for a dump or a log line:
// every byte that is not part of a valid sequence (a stray or broken byte, an overlong form, a
// surrogate half without its partner) and every control character is written as "\xNN" with
// two lowercase hex digits; the rest stays as it is (a surrogate pair in the three-byte form
// that toUtf8 writes counts as valid).
std::string escapeInvalidUtf8(const std::string& bytes);

// Log lines and messages are composed in UTF-8 streams; these write UTF-16 text into them.
std::ostream& operator<<(std::ostream& os, const TwString& text);
std::ostream& operator<<(std::ostream& os, const char16_t* text);
