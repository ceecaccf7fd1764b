#pragma once
// Conversions between UTF-16 text and the 8-bit code page that stands in for the "ANSI"
// code page of the original platform. The code page is a process-wide setting whose default is
// "windows-1252".
#include <string>

namespace TwPlatform {

void setCodePage(const std::string& name);
std::string codePage();

// UTF-16 text to the code page; characters the code page cannot hold become '?'.
std::string toCodePage(const std::u16string& text);
// Code-page bytes to UTF-16 text; bytes without a mapping become U+FFFD.
std::u16string fromCodePage(const std::string& bytes);

}  // namespace TwPlatform
