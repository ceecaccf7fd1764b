#include "TwFileVersion.h"

#include <sstream>
#include <string>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.file.group");

namespace {

// Formatted extraction of the whole text as an unsigned number of type N; false when the read
// fails or leaves characters over.
template <class N>
bool readWhole(const TwString& part, N& value) {
    std::istringstream in(toUtf8(part));
    N number = 0;
    if (!(in >> number))
        return false;
    if (in.peek() != std::char_traits<char>::eof())
        return false;
    value = number;
    return true;
}

// A formatted read of an unsigned type accepts a minus sign and negates modulo 2^n; a counter
// or volume id never has one, so a sign counts as a malformed key.
bool hasSign(const TwString& part) { return part.find_first_of(u"+-") != TwString::npos; }

}  // namespace

TwFileVersion::TwFileVersion(const TwString& key) {
    if (key.empty() || key[0] != u'!')
        TW_THROW(s_log, TwFileKeyFormatException(u"Bad file key: " + key));
    const size_t underscore = key.find(u'_');
    if (underscore == TwString::npos || underscore + 1 == key.size())
        TW_THROW(s_log, TwFileKeyFormatException(u"Bad file key: " + key));
    const TwString volumePart = key.substr(1, underscore - 1);
    const TwString counterPart = key.substr(underscore + 1);
    uint32_t volume = 0;
    uint64_t counter = 0;
    if (hasSign(volumePart) || !readWhole(volumePart, volume))
        TW_THROW(s_log, TwFileKeyFormatException(u"Bad file key: " + key));
    if (hasSign(counterPart) || !readWhole(counterPart, counter))
        TW_THROW(s_log, TwFileKeyFormatException(u"Bad file key: " + key));
    m_volumeId = volume;
    m_counter = counter;
}

bool makeFileKey(TwString& out, uint32_t volumeId, uint64_t counter) {
    out = u"!" + fromUtf8(std::to_string(volumeId)) + u"_" + fromUtf8(std::to_string(counter));
    return true;
}

bool isFileKey(const TwString& key) { return !key.empty() && key[0] == u'!'; }
