#pragma once
// The protocol version that records and message headers are written with and checked against.
#include <cstdint>

class TwVersion;

class TwProtocolCore {
public:
    // 5.2 unless an override was set.
    static TwVersion requiredVersion();
    // The configured override (major.minor.0), used from then on.
    static void setOverrideVersion(uint8_t major, uint8_t minor);
};
