#pragma once
// The version number of the program, of the record and message format, of a capability and of a
// schema: major, minor and revision (8-bit), build and buildDate (32-bit, buildDate written as
// the decimal number yyyymmdd), and a sixth number that is printed and compared but never stored.
//
// Two versions are compatible when their major numbers are equal. A version is stored as a record
// with the fields "major", "minor", "revision", "build" and "buildDate".
#include <cstdint>
#include <iosfwd>

#include "TwObject.h"

class TwVersion : public TwObject {
public:
    TwVersion() = default;
    TwVersion(uint8_t major, uint8_t minor, uint8_t revision = 0, uint32_t build = 0, uint32_t buildDate = 0,
              uint32_t extra = 0)
        : m_major(major), m_minor(minor), m_revision(revision), m_build(build), m_buildDate(buildDate), m_extra(extra) {}

    // Copies the six numbers, each to the same member.
    void setVersion(const TwVersion& other);
    void set(uint8_t major, uint8_t minor, uint8_t revision, uint32_t build, uint32_t buildDate, uint32_t extra);

    uint8_t getMajor() const { return m_major; }
    uint8_t getMinor() const { return m_minor; }
    uint8_t getRevision() const { return m_revision; }
    uint32_t getBuild() const { return m_build; }
    uint32_t getBuildDate() const { return m_buildDate; }
    uint32_t getExtra() const { return m_extra; }

    // Major, minor, revision, build and extra; the build date plays no part.
    bool operator==(const TwVersion& other) const;
    bool operator!=(const TwVersion& other) const { return !(*this == other); }
    // Major, then minor, then revision, then build; build date and extra play no part.
    bool operator<(const TwVersion& other) const;

    // The minor number plays no part.
    bool isCompatible(uint8_t major, uint8_t /*minor*/) const { return major == m_major; }
    bool isCompatibleWith(const TwVersion& other) const { return isCompatible(other.m_major, other.m_minor); }

    // "major.minor.revision.build.extra.buildDate".
    TwString toString() const;

    // The five stored numbers; extra is neither stored nor loaded.
    void exchange(TwRecordExchange& ex) override;

    // The framework's own build version, 4.1.2.8 of 1 March 2022 (prints 4.1.2.8.0.20220301).
    static const TwVersion& getBuildVersion();

private:
    uint8_t m_major = 0;
    uint8_t m_minor = 0;
    uint8_t m_revision = 0;
    uint32_t m_build = 0;
    uint32_t m_buildDate = 0;
    uint32_t m_extra = 0;
};

std::ostream& operator<<(std::ostream& os, const TwVersion& version);
