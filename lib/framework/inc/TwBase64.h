#pragma once
// Base64 (RFC 4648 alphabet) for byte blobs in XML and configuration text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The encoding in lines of at most 72 characters, each ended by a line feed; empty for no bytes.
std::string base64EncodeLines(const uint8_t* bytes, size_t length);
// Decodes the alphabet's characters, skipping any other character, up to the first "=".
std::vector<uint8_t> base64Decode(const std::string& text);
