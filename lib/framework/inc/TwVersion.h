#pragma once
// The version number of the program, of the record and message format, of a capability and of a
// schema. Two versions are compatible when their major numbers are equal.
#include <cstdint>

#include "TwObject.h"

class TwVersion : public TwObject {
public:
    TwVersion() = default;
    TwVersion(uint8_t major, uint8_t minor, uint8_t revision = 0, uint32_t build = 0, uint32_t buildDate = 0,
              uint32_t extra = 0)
        : m_major(major), m_minor(minor), m_revision(revision), m_build(build), m_buildDate(buildDate), m_extra(extra) {}

    uint8_t getMajor() const { return m_major; }
    uint8_t getMinor() const { return m_minor; }
    uint8_t getRevision() const { return m_revision; }
    uint32_t getBuild() const { return m_build; }
    uint32_t getBuildDate() const { return m_buildDate; }
    uint32_t getExtra() const { return m_extra; }

    // The minor number plays no part.
    bool isCompatible(uint8_t major, uint8_t /*minor*/) const { return major == m_major; }
    bool isCompatibleWith(const TwVersion& other) const { return isCompatible(other.m_major, other.m_minor); }

private:
    uint8_t m_major = 0;
    uint8_t m_minor = 0;
    uint8_t m_revision = 0;
    uint32_t m_build = 0;
    uint32_t m_buildDate = 0;
    uint32_t m_extra = 0;
};
