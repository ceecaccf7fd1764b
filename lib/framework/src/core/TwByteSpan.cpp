#include "TwByteSpan.h"

#include <cstring>
#include <ostream>
#include <string>

int TwByteSpan::compare(const TwByteSpan& other) const {
    const uint32_t common = length < other.length ? length : other.length;
    if (common > 0) {
        int c = std::memcmp(data, other.data, common);
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    if (length == other.length)
        return 0;
    return length < other.length ? -1 : 1;
}

std::ostream& operator<<(std::ostream& os, const TwByteSpan& span) {
    if (span.length < 128 && span.data) {
        static const char digits[] = "0123456789abcdef";
        os << "cb=" << std::to_string(span.length) << ",data=[";
        for (uint32_t i = 0; i < span.length; ++i) {
            const uint8_t b = span.data[i];
            if (b >= 16)
                os << digits[b >> 4];
            os << digits[b & 15];
        }
        return os << "]";
    }
    return os << "p=" << static_cast<const void*>(span.data) << " cb=" << std::to_string(span.length);
}

std::ostream& operator<<(std::ostream& os, const TwByteSpan* span) {
    if (!span)
        return os << "null";
    return os << *span;
}
