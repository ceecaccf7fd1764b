#pragma once
// The wall clock that the datastore's record types read for their time stamps and ages: the
// system clock, unless a source has been set in its place (a test pins the time this way).
#include <cstdint>

class TwDatastoreClock {
public:
    class Source {
    public:
        virtual ~Source() = default;
        // Microseconds since 1970-01-01 00:00 UTC.
        virtual int64_t nowMicros() const = 0;
    };

    // A null source restores the system clock. The source must outlive its use.
    static void setSource(const Source* source);

    static int64_t nowMicros();
    static int64_t nowMillis() { return nowMicros() / 1000; }
    static int64_t nowSeconds() { return floorDiv(nowMicros(), 1000000); }

private:
    static int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }
};
