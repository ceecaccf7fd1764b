#pragma once
// The protocol version that records and message headers are written with and checked against,
// and the limits on what a peer may announce.
//
// The configuration may override the version with <protocol_override major="6" minor="0"/>
// (minor optional, default 0) and cap the length of a received record with
// <message_limits max_record_bytes="..."/> (default 64 MiB). Both are read once, before any
// connection opens.
#include <cstdint>

#include "TwConfigListener.h"

class TwVersion;

class TwProtocolCore : public TwConfigListener {
public:
    // The process-wide instance, registered with the configuration manager on first use.
    static TwProtocolCore& instance();

    void configure(TwConfigElement* root) override;

    // 5.2 unless an override was configured or set.
    static TwVersion requiredVersion();
    // Sets the override (major.minor.0), used from then on.
    static void setOverrideVersion(uint8_t major, uint8_t minor);

    // The largest record a message header may announce and the record reader accepts.
    static uint32_t maxRecordLength();
    static void setMaxRecordLength(uint32_t bytes);

private:
    TwProtocolCore();
};
