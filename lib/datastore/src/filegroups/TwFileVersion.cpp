#include "TwFileVersion.h"

#include <limits>
#include <string>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.file.group");

namespace {

// The whole text as an unsigned decimal number of type N: ASCII digits only (no blank, sign or
// other character, which a formatted read would skip or wrap around), at least one, and no
// value above the type's maximum.
template <class N>
bool readWhole(const TwString& part, N& value) {
    if (part.empty())
        return false;
    N number = 0;
    const N max = std::numeric_limits<N>::max();
    for (const char16_t c : part) {
        if (c < u'0' || c > u'9')
            return false;
        const N digit = static_cast<N>(c - u'0');
        if (number > (max - digit) / 10)
            return false;
        number = static_cast<N>(number * 10 + digit);
    }
    value = number;
    return true;
}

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
    if (!readWhole(volumePart, volume))
        TW_THROW(s_log, TwFileKeyFormatException(u"Bad file key: " + key));
    if (!readWhole(counterPart, counter))
        TW_THROW(s_log, TwFileKeyFormatException(u"Bad file key: " + key));
    m_volumeId = volume;
    m_counter = counter;
}

bool makeFileKey(TwString& out, uint32_t volumeId, uint64_t counter) {
    out = u"!" + fromUtf8(std::to_string(volumeId)) + u"_" + fromUtf8(std::to_string(counter));
    return true;
}

bool isFileKey(const TwString& key) { return !key.empty() && key[0] == u'!'; }
