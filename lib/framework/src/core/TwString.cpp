#include "TwString.h"

#include <cstring>
#include <ostream>

int encodeUtf8Char(uint32_t v, char* out) {
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (v < 0x80) {
        o[0] = static_cast<unsigned char>(v);
        return 1;
    }
    if (v < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 + (v >> 6));
        o[1] = static_cast<unsigned char>(0x80 + (v & 0x3F));
        return 2;
    }
    if (v <= 0xFFFF) {
        o[0] = static_cast<unsigned char>(0xE0 + (v >> 12));
        o[1] = static_cast<unsigned char>(0x80 + ((v >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 + (v & 0x3F));
        return 3;
    }
    if (v <= 0x10FFFF) {
        o[0] = static_cast<unsigned char>(0xF0 + (v >> 18));
        o[1] = static_cast<unsigned char>(0x80 + ((v >> 12) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 + ((v >> 6) & 0x3F));
        o[3] = static_cast<unsigned char>(0x80 + (v & 0x3F));
        return 4;
    }
    return 0;
}

size_t decodeUtf8Char(const char* in, size_t avail, char16_t out[2], int& units) {
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    units = 1;
    if (avail == 0) {
        units = 0;
        return 0;
    }
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        out[0] = lead;
        return 1;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        // A lone continuation byte or a lead of 0xF8 and above.
        out[0] = 0xFFFD;
        return 1;
    }
    for (size_t i = 1; i < len; ++i) {
        if (i >= avail || (p[i] & 0xC0) != 0x80) {
            // Truncated or broken sequence: replace what was read, resume at the odd byte.
            out[0] = 0xFFFD;
            return i;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF) {
        out[0] = 0xFFFD;
        return len;
    }
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
        out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        units = 2;
        return len;
    }
    // Three-byte surrogate halves are accepted: that is how stored text holds characters
    // beyond U+FFFF.
    out[0] = static_cast<char16_t>(cp);
    return len;
}

int utf8CharLength(char16_t unit) {
    if (unit < 0x80)
        return 1;
    if (unit < 0x800)
        return 2;
    return 3;
}

void encodeUtf8(const char16_t* text, std::string& out) {
    out.clear();
    if (!text)
        return;
    char buf[4];
    for (const char16_t* p = text; *p; ++p) {
        int n = encodeUtf8Char(*p, buf);
        out.append(buf, static_cast<size_t>(n));
    }
}

void decodeUtf8(const char* text, size_t length, TwString& out) {
    out.clear();
    if (!text)
        return;
    out.reserve(length);
    size_t i = 0;
    while (i < length && text[i] != '\0') {
        // A NUL inside a sequence ends the text there too.
        size_t avail = 0;
        while (avail < 4 && i + avail < length && text[i + avail] != '\0')
            ++avail;
        char16_t units[2];
        int count = 0;
        size_t used = decodeUtf8Char(text + i, avail, units, count);
        out.append(units, static_cast<size_t>(count));
        i += used;
    }
}

void decodeUtf8(const char* text, TwString& out) {
    decodeUtf8(text, text ? std::strlen(text) : 0, out);
}

std::string toUtf8(const TwString& text) {
    std::string out;
    out.reserve(text.size());
    char buf[4];
    for (char16_t c : text) {
        if (c == 0)
            break;
        out.append(buf, static_cast<size_t>(encodeUtf8Char(c, buf)));
    }
    return out;
}

std::string toSystemUtf8(const TwString& text) {
    std::string out;
    out.reserve(text.size());
    char buf[4];
    for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
        uint32_t v = text[i];
        if (v >= 0xD800 && v <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            v = 0x10000 + ((v - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out.append(buf, static_cast<size_t>(encodeUtf8Char(v, buf)));
    }
    return out;
}

std::string toUtf8(const char16_t* text) {
    std::string out;
    encodeUtf8(text, out);
    return out;
}

TwString fromUtf8(const std::string& text) {
    TwString out;
    decodeUtf8(text.data(), text.size(), out);
    return out;
}

TwString fromUtf8(const char* text) {
    TwString out;
    decodeUtf8(text, out);
    return out;
}

namespace {

// The code point of the valid sequence of n bytes at p (its lead byte checked already), or -1.
long sequenceValue(const unsigned char* p, size_t n) {
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t cp = p[0] & (0xFF >> (n + 1));
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return cp < least[n] || cp > 0x10FFFF ? -1 : static_cast<long>(cp);
}

// The length of the valid sequence at i (a surrogate pair in three-byte halves is one), or 0.
size_t validSequenceLength(const std::string& bytes, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
    const size_t avail = bytes.size() - i;
    const size_t n = p[0] < 0x80            ? 1
                     : (p[0] & 0xE0) == 0xC0 ? 2
                     : (p[0] & 0xF0) == 0xE0 ? 3
                     : (p[0] & 0xF8) == 0xF0 ? 4
                                             : 0;
    if (n == 0 || n > avail)
        return 0;
    const long cp = sequenceValue(p, n);
    if (cp < 0)
        return 0;
    if (cp >= 0xDC00 && cp <= 0xDFFF)
        return 0;  // a low half without the high one before it
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (avail < 6 || (p[3] & 0xF0) != 0xE0)
            return 0;
        const long low = sequenceValue(p + 3, 3);
        return low >= 0xDC00 && low <= 0xDFFF ? 6 : 0;
    }
    return n;
}

}  // namespace

std::string escapeInvalidUtf8(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const size_t n = c < 0x20 || c == 0x7F ? 0 : validSequenceLength(bytes, i);
        if (n == 0) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
            continue;
        }
        out.append(bytes, i, n);
        i += n;
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const TwString& text) {
    return os << toUtf8(text);
}

std::ostream& operator<<(std::ostream& os, const char16_t* text) {
    return os << toUtf8(text);
}
