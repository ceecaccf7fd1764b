#pragma once
// A readable stack trace of the calling thread, for diagnostic log lines.
#include <string>

namespace TwPlatform {

// One frame per line ("#<n> <symbol or address>"), innermost first, this call left out.
std::string stackTrace();

}  // namespace TwPlatform
