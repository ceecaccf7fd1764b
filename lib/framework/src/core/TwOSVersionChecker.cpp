#include "TwOSVersionChecker.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <ostream>

#include "TwLog.h"
#include "TwOSVersionSource.h"
#include "TwPlatformSystem.h"

TW_LOG_CATEGORY(s_log, "framework.os_version_checker");

namespace {

std::atomic<TwOSVersionSource::Reader> g_reader{nullptr};

// The answer for a version that the system did not give.
const TwOSVersion kNoVersion;

// Reads a decimal number at pos; false when there is none or it does not fit 32 bits.
bool readNumber(const std::string& text, size_t& pos, uint32_t& value) {
    const size_t start = pos;
    uint64_t v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        v = v * 10 + static_cast<uint64_t>(text[pos] - '0');
        if (v > std::numeric_limits<uint32_t>::max())
            return false;
        ++pos;
    }
    value = static_cast<uint32_t>(v);
    return pos > start;
}

// A kernel release begins "major.minor" and usually ".patch"; what follows (a "-" suffix, "+",
// "-rc1") is the distribution's and is left out.
bool parseRelease(const std::string& release, TwOSVersion& version) {
    size_t pos = 0;
    uint32_t major = 0, minor = 0, build = 0;
    if (!readNumber(release, pos, major) || pos >= release.size() || release[pos] != '.')
        return false;
    ++pos;
    if (!readNumber(release, pos, minor))
        return false;
    if (pos < release.size() && release[pos] == '.') {
        ++pos;
        if (!readNumber(release, pos, build))
            return false;
    }
    version = TwOSVersion(major, minor, build);
    return true;
}

}  // namespace

TwOSVersionSource::Reader TwOSVersionSource::setReader(Reader reader) { return g_reader.exchange(reader); }

bool TwOSVersion::operator<(const TwOSVersion& o) const {
    if (m_major != o.m_major)
        return m_major < o.m_major;
    if (m_minor != o.m_minor)
        return m_minor < o.m_minor;
    return m_build < o.m_build;
}

std::ostream& operator<<(std::ostream& os, const TwOSVersion& v) {
    return os << v.getMajor() << "." << v.getMinor() << "." << v.getBuild();
}

TwString TwOSVersionChecker::getOSName() { return u"linux"; }

bool TwOSVersionChecker::queryVersion(TwOSVersion& version) {
    std::string release;
    const TwOSVersionSource::Reader reader = g_reader.load();
    const int err = reader ? reader(release) : TwPlatform::kernelRelease(release);
    if (err != 0) {
        TW_LOG_ERROR(s_log, "Attempt to get Linux OS version failed, uname failed, error is " << err);
        return false;
    }
    if (!parseRelease(release, version)) {
        TW_LOG_ERROR(s_log, "Attempt to get Linux OS version failed, unable to parse kernel release \"" << release << "\"");
        return false;
    }
    return true;
}

TwOSVersion TwOSVersionChecker::getVersion() {
    TwOSVersion version;
    if (queryVersion(version))
        return version;
    return kNoVersion;
}

TwString TwOSVersionChecker::getVersionString() {
    TwOSVersion v;
    if (!queryVersion(v)) {
        TW_LOG_ERROR(s_log, "Attempt to get OS version failed.");
        return u"0.0.0";
    }
    char text[40];
    std::snprintf(text, sizeof text, "%u.%u.%u", v.getMajor(), v.getMinor(), v.getBuild());
    return fromUtf8(text);
}
