#pragma once
// A view of a run of bytes that someone else owns, with its ordering and printed form.
#include <cstdint>
#include <iosfwd>

struct TwByteSpan {
    const uint8_t* data = nullptr;
    uint32_t length = 0;

    TwByteSpan() = default;
    TwByteSpan(const void* p, uint32_t n) : data(static_cast<const uint8_t*>(p)), length(n) {}

    bool empty() const { return length == 0; }
    // Unsigned bytes in order, the first difference decides, a proper prefix comes first.
    int compare(const TwByteSpan& other) const;
};

inline bool operator==(const TwByteSpan& a, const TwByteSpan& b) { return a.compare(b) == 0; }
inline bool operator!=(const TwByteSpan& a, const TwByteSpan& b) { return a.compare(b) != 0; }
inline bool operator<(const TwByteSpan& a, const TwByteSpan& b) { return a.compare(b) < 0; }
inline bool operator<=(const TwByteSpan& a, const TwByteSpan& b) { return a.compare(b) <= 0; }
inline bool operator>(const TwByteSpan& a, const TwByteSpan& b) { return a.compare(b) > 0; }
inline bool operator>=(const TwByteSpan& a, const TwByteSpan& b) { return a.compare(b) >= 0; }

// "cb=<n>,data=[<hex bytes>]" for spans with data below 128 bytes (each byte in lower-case
// hexadecimal without leading zero or separator), else "p=<address> cb=<n>".
std::ostream& operator<<(std::ostream& os, const TwByteSpan& span);
// "null" for a null pointer.
std::ostream& operator<<(std::ostream& os, const TwByteSpan* span);
