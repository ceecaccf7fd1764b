#include "TwFileNameHandler.h"

#include <clocale>

#include <unicode/uchar.h>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "fs.stat.munger");

namespace {

// Code-unit order: the first differing unit decides, then the length.
int compareUnits(const TwString& a, const TwString& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const uint16_t ua = static_cast<uint16_t>(a[i]);
        const uint16_t ub = static_cast<uint16_t>(b[i]);
        if (ua != ub)
            return ua < ub ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

void TwFileNameHandler::munge(TwString& name) {
    TW_LOG_DEBUG2(s_log, "TwFileNameHandler::munge initial path: " << name);
    // ICU's simple upper-case mapping of each unit: no buffer, no allocation, whatever the
    // length, and it cannot fail.
    for (char16_t& unit : name) {
        // A unit whose upper case lies outside the Basic Multilingual Plane keeps its value, so
        // that the length never changes.
        const UChar32 upper = u_toupper(static_cast<UChar32>(static_cast<uint16_t>(unit)));
        if (upper >= 0 && upper <= 0xFFFF)
            unit = static_cast<char16_t>(upper);
    }
    TW_LOG_DEBUG2(s_log, "TwFileNameHandler::munge munted path: " << name);
}

int TwFileNameHandler::compareNames(const TwString& first, const TwString& second, bool exact) {
    if (exact)
        return compareUnits(first, second);
    TwString a(first);
    TwString b(second);
    munge(a);
    munge(b);
    return compareUnits(a, b);
}

bool TwFileNameHandler::isMunged(const TwString& name) {
    TwString copy(name);
    munge(copy);
    return compareUnits(copy, name) == 0;
}

const char* TwFileNameHandler::setLocale() { return std::setlocale(LC_ALL, "English"); }
