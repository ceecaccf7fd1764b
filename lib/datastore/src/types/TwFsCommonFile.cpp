#include "TwFsCommonFile.h"

#include <cwctype>

#include "TwDatastoreObject.h"
#include "TwRecordExchange.h"

namespace {
const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

char16_t lower(char16_t c) { return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c))); }

bool isInvalidChar(char16_t c) {
    switch (c) {
        case u'/': case u'?': case u'<': case u'>': case u'\\': case u':': case u'*': case u'|': case u'"':
            return true;
        default:
            // Control characters are invalid in file names, and a NUL would cut the name short.
            return c < 0x20;
    }
}
}  // namespace

TwFsCommonFile::TwFsCommonFile() : m_xattrs(std::make_unique<TwFsXattr>()) {}

TwFsCommonFile::~TwFsCommonFile() = default;

void TwFsCommonFile::exchangeCommonFile(TwRecordExchange& ex) {
    ex.exchangeWithDefault("lfn", m_lfn, TwString(), TwRecordField::LOCAL);
    ex.exchangeWithDefault("hidden", m_hidden, false, kKeep);
    ex.exchangeWithDefault("w_at", m_wAt, 0u, kKeep);
    if (m_xattrs)
        m_xattrs->exchange(ex);
}

TwString TwFsCommonFile::getLocalFileName() const {
    if (!m_lfn.empty())
        return m_lfn;
    const auto* object = dynamic_cast<const TwDatastoreObject*>(this);
    return object ? object->getName() : TwString();
}

bool TwFsCommonFile::updateLocalFileName() {
    const auto* object = dynamic_cast<const TwDatastoreObject*>(this);
    if (!object)
        return false;
    TwString sanitized;
    if (sanitizeFileName(object->getName(), sanitized)) {
        if (m_lfn == sanitized)
            return false;
        m_lfn = sanitized;
        return true;
    }
    if (m_lfn.empty())
        return false;
    m_lfn.clear();
    return true;
}

bool TwFsCommonFile::isReservedFileName(const TwString& name) {
    if (name.empty())
        return true;
    TwString lowered;
    for (char16_t c : name)
        lowered += lower(c);
    if (lowered.back() == u'.')
        return true;
    if (lowered.size() < 3)
        return false;
    const TwString head = lowered.substr(0, 3);
    size_t device = 0;
    if (head == u"con" || head == u"prn" || head == u"aux" || head == u"nul")
        device = 3;
    else if ((head == u"com" || head == u"lpt") && lowered.size() > 3 && lowered[3] >= u'0' && lowered[3] <= u'9')
        device = 4;
    else
        return false;
    return lowered.size() == device || lowered[device] == u'.';
}

bool TwFsCommonFile::replaceInvalidFileNameChars(TwString& name) {
    bool changed = false;
    for (char16_t& c : name) {
        if (isInvalidChar(c)) {
            c = u'_';
            changed = true;
        }
    }
    return changed;
}

TwString TwFsCommonFile::replaceOuterBlanks(const TwString& name) {
    TwString out = name;
    for (size_t i = 0; i < out.size() && out[i] == u' '; ++i)
        out[i] = u'_';
    for (size_t i = out.size(); i > 0 && out[i - 1] == u' '; --i)
        out[i - 1] = u'_';
    return out;
}

bool TwFsCommonFile::sanitizeFileName(const TwString& input, TwString& output) {
    const bool reserved = isReservedFileName(replaceOuterBlanks(input));
    TwString replaced = input;
    replaceInvalidFileNameChars(replaced);
    TwString result = replaceOuterBlanks(replaced);
    if (reserved)
        result = u"_" + result + u"_";
    if (result == input) {
        output = input;
        return false;
    }
    output = result;
    return true;
}
