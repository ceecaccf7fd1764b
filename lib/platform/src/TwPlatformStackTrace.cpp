#include "TwPlatformStackTrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace TwPlatform {

namespace {

// backtrace_symbols gives "module(mangled+0xoff) [addr]"; show the demangled name instead.
std::string readableFrame(const char* symbol) {
    std::string text(symbol);
    size_t open = text.find('(');
    size_t plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
        return text;
    std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                std::free);
    if (status != 0 || !name)
        return text;
    return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

}  // namespace

std::string stackTrace() {
    void* frames[64];
    int count = ::backtrace(frames, 64);
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
    std::string out;
    for (int i = 1; i < count; ++i) {
        out += "#" + std::to_string(i - 1) + " ";
        out += symbols ? readableFrame(symbols.get()[i]) : std::string("?");
        out += "\n";
    }
    return out;
}

}  // namespace TwPlatform
