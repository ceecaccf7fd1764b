#pragma once
// Path text as the kernel takes it. The engine holds paths as UTF-16; the file system takes
// UTF-8 bytes. A surrogate pair becomes one four-byte sequence, as other programs write such a
// name; a lone surrogate keeps its own three-byte sequence so that it survives the round trip.
#include <cstddef>
#include <string>

namespace TwPlatform {

std::string nativePath(const std::u16string& path);
// Bytes that are no UTF-8 become U+FFFD.
std::u16string fromNativePath(const char* bytes, size_t length);
std::u16string fromNativePath(const std::string& bytes);

}  // namespace TwPlatform
