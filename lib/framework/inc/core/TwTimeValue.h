#pragma once
// A wall-clock time value with microsecond resolution: seconds since 1970-01-01 UTC and the
// microseconds within that second. Used both as an absolute time and as a span; the zero
// value stands for no time at all.
#include <chrono>
#include <cstdint>

struct TwTimeValue {
    int64_t sec = 0;
    int32_t usec = 0;

    constexpr TwTimeValue() = default;
    constexpr TwTimeValue(int64_t s, int32_t us) : sec(s), usec(us) {}

    static constexpr TwTimeValue zero() { return TwTimeValue(); }
    static TwTimeValue fromMillis(int64_t ms) { return normalized(ms / 1000, static_cast<int64_t>(ms % 1000) * 1000); }
    static TwTimeValue fromMicros(int64_t us) { return normalized(us / 1000000, us % 1000000); }
    // The system clock now.
    static TwTimeValue now();

    bool isZero() const { return sec == 0 && usec == 0; }
    int64_t toMicros() const { return sec * 1000000 + usec; }
    int64_t toMillis() const { return sec * 1000 + usec / 1000; }
    std::chrono::system_clock::time_point toTimePoint() const {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(toMicros())));
    }

    // Microseconds carried into seconds.
    static TwTimeValue normalized(int64_t s, int64_t us) {
        s += us / 1000000;
        us %= 1000000;
        if (us < 0) {
            us += 1000000;
            --s;
        }
        return TwTimeValue(s, static_cast<int32_t>(us));
    }
};

inline TwTimeValue operator+(const TwTimeValue& a, const TwTimeValue& b) {
    return TwTimeValue::normalized(a.sec + b.sec, static_cast<int64_t>(a.usec) + b.usec);
}
inline TwTimeValue operator-(const TwTimeValue& a, const TwTimeValue& b) {
    return TwTimeValue::normalized(a.sec - b.sec, static_cast<int64_t>(a.usec) - b.usec);
}
inline bool operator==(const TwTimeValue& a, const TwTimeValue& b) { return a.sec == b.sec && a.usec == b.usec; }
inline bool operator!=(const TwTimeValue& a, const TwTimeValue& b) { return !(a == b); }
// Seconds first, then microseconds.
inline bool operator<(const TwTimeValue& a, const TwTimeValue& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}
inline bool operator<=(const TwTimeValue& a, const TwTimeValue& b) { return !(b < a); }
