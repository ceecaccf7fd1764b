#include "TwVersion.h"

#include <ostream>
#include <sstream>
#include <string>

#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwVersion> s_factory(typeid(TwVersion), u"TwVersion", u"TwObject");

}  // namespace

void TwVersion::setVersion(const TwVersion& other) {
    set(other.m_major, other.m_minor, other.m_revision, other.m_build, other.m_buildDate, other.m_extra);
}

void TwVersion::set(uint8_t major, uint8_t minor, uint8_t revision, uint32_t build, uint32_t buildDate,
                    uint32_t extra) {
    m_major = major;
    m_minor = minor;
    m_revision = revision;
    m_build = build;
    m_buildDate = buildDate;
    m_extra = extra;
}

bool TwVersion::operator==(const TwVersion& o) const {
    return m_major == o.m_major && m_minor == o.m_minor && m_revision == o.m_revision && m_build == o.m_build &&
           m_extra == o.m_extra;
}

bool TwVersion::operator<(const TwVersion& o) const {
    if (m_major != o.m_major)
        return m_major < o.m_major;
    if (m_minor != o.m_minor)
        return m_minor < o.m_minor;
    if (m_revision != o.m_revision)
        return m_revision < o.m_revision;
    return m_build < o.m_build;
}

TwString TwVersion::toString() const {
    std::ostringstream s;
    s << *this;
    return fromUtf8(s.str());
}

void TwVersion::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("major", m_major, TwRecordField::KEEP_FLAGS);
    ex.exchange("minor", m_minor, TwRecordField::KEEP_FLAGS);
    ex.exchange("revision", m_revision, TwRecordField::KEEP_FLAGS);
    ex.exchange("build", m_build, TwRecordField::KEEP_FLAGS);
    ex.exchange("buildDate", m_buildDate, TwRecordField::KEEP_FLAGS);
}

const TwVersion& TwVersion::getBuildVersion() {
    static const TwVersion version(4, 1, 2, 8, 20220301, 0);
    return version;
}

std::ostream& operator<<(std::ostream& os, const TwVersion& v) {
    // std::to_string: the C locale, whatever the stream's locale.
    return os << std::to_string(v.getMajor()) << "." << std::to_string(v.getMinor()) << "."
              << std::to_string(v.getRevision()) << "." << std::to_string(v.getBuild()) << "."
              << std::to_string(v.getExtra()) << "." << std::to_string(v.getBuildDate());
}
