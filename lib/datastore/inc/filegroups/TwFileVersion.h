#pragma once
// File keys: the storage key of one version inside its file group, "!" + the id of the volume
// that made the version + "_" + a counter of that volume ("!12_3456"). Within one volume the
// counter only grows; keys of different volumes have no order.
#include <cstdint>

#include "TwException.h"
#include "TwString.h"

// The parsed form of a file key.
class TwFileVersion {
public:
    // Parses the key; throws TwFileKeyFormatException "Bad file key: <key>" (after the throw log
    // line) unless the key is "!", a 32-bit volume id, "_" and a 64-bit counter, each ASCII digits
    // only and within its type.
    explicit TwFileVersion(const TwString& key);

    uint32_t getVolumeId() const { return m_volumeId; }
    uint64_t getCounter() const { return m_counter; }
    // Same volume and this counter at or below the other's.
    bool isNotNewerThan(const TwFileVersion& other) const {
        return m_volumeId == other.m_volumeId && m_counter <= other.m_counter;
    }

private:
    uint32_t m_volumeId = 0;
    uint64_t m_counter = 0;
};

// Replaces the output with "!<volume id>_<counter>" in plain decimal; always true.
bool makeFileKey(TwString& out, uint32_t volumeId, uint64_t counter);
// Not empty and beginning with "!": the keys that TwFileVersion may parse (others, such as a
// diff-sync request's "delta", name other slots of a version map).
bool isFileKey(const TwString& key);
