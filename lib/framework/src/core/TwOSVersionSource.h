#pragma once
// Where the version checker reads the kernel release from; tests put their own text in its
// place.
#include <string>

namespace TwOSVersionSource {

// Fills the release text; returns 0 or an errno value.
using Reader = int (*)(std::string& release);

// Replaces the reader (null restores the system's); returns the one in place before.
Reader setReader(Reader reader);

}  // namespace TwOSVersionSource
