#pragma once
// Base64 (RFC 4648 alphabet) for byte blobs in XML and configuration text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The encoding in lines of at most 72 characters, each ended by a line feed; empty for no bytes.
std::string base64EncodeLines(const uint8_t* bytes, size_t length);
// The encoding as one line, without any line break.
std::string base64Encode(const uint8_t* bytes, size_t length);
// Decodes the alphabet's characters, skipping any other character, up to the first "=".
std::vector<uint8_t> base64Decode(const std::string& text);
// The strict form for protocol tokens: blanks and line breaks are skipped; decoding ends at the
// first "=" or at the first character that is neither of the alphabet, "=" nor a blank; the
// characters must form whole groups of four, the last one possibly completed by "=". False
// (and out empty) when they do not.
bool base64DecodeStrict(const std::string& text, std::vector<uint8_t>& out);
