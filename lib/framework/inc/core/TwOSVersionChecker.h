#pragma once
// Which operating system the program runs on, and its version.
//
// The version is the running Linux kernel's: major, minor and patch level of its release
// ("6.1.0-18-amd64" is 6.1.0), the patch level standing in the build number's place.
#include <cstdint>
#include <iosfwd>
#include "TwString.h"

class TwOSVersion {
public:
    TwOSVersion() = default;
    TwOSVersion(uint32_t major, uint32_t minor, uint32_t build) : m_major(major), m_minor(minor), m_build(build) {}

    uint32_t getMajor() const { return m_major; }
    uint32_t getMinor() const { return m_minor; }
    uint32_t getBuild() const { return m_build; }

    // 0.0.0 stands for a version that the system did not give.
    bool isZero() const { return m_major == 0 && m_minor == 0 && m_build == 0; }

    // Ordered by major, then minor, then build.
    bool operator==(const TwOSVersion& o) const { return m_major == o.m_major && m_minor == o.m_minor && m_build == o.m_build; }
    bool operator!=(const TwOSVersion& o) const { return !(*this == o); }
    bool operator<(const TwOSVersion& o) const;
    bool operator<=(const TwOSVersion& o) const { return *this < o || *this == o; }
    bool operator>(const TwOSVersion& o) const { return !(*this <= o); }
    bool operator>=(const TwOSVersion& o) const { return !(*this < o); }

private:
    uint32_t m_major = 0;
    uint32_t m_minor = 0;
    uint32_t m_build = 0;
};

// "major.minor.build" in decimal.
std::ostream& operator<<(std::ostream& os, const TwOSVersion& version);

namespace TwOSVersionChecker {

// Always "linux".
TwString getOSName();
// Reads the running system's version into `version`; false (after an error line on
// "framework.os_version_checker") when it cannot.
bool queryVersion(TwOSVersion& version);
// The version, or 0.0.0 when it cannot be read.
TwOSVersion getVersion();
// The version as "major.minor.build", or "0.0.0" when it cannot be read.
TwString getVersionString();

}  // namespace TwOSVersionChecker
