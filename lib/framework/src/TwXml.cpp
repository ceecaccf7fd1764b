#include "TwXml.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <sstream>

#include <xercesc/dom/DOMElement.hpp>

#include "TwException.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.xml_parser");

namespace {

[[noreturn]] void invalid(const TwString& message) { TW_THROW(s_log, TwInvalidConfigException(message, u"default")); }

}  // namespace

TwString xmlEscape(const TwString& text) {
    TwString out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'\'': out += u"&apos;"; break;
        case u'"': out += u"&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

TwString TwXml::getTagName() const {
    const XMLCh* name = m_element->getTagName();
    return name ? TwString(name) : TwString();
}

TwString TwXml::getAttribute(const TwString& name, bool required, const TwString& defaultValue) const {
    if (m_element->hasAttribute(name.c_str()))
        return TwString(m_element->getAttribute(name.c_str()));
    std::cout << "Error: could not find attribute string:" << name << " in node: " << getTagName() << std::endl;
    if (required)
        invalid(u"Required atrribute not found: " + name);
    return defaultValue;
}

int32_t TwXml::getIntAttribute(const TwString& name, bool required, int32_t defaultValue) const {
    if (!m_element->hasAttribute(name.c_str())) {
        getAttribute(name, required);  // writes the line, throws when required
        return defaultValue;
    }
    const TwString value = getAttribute(name, required);
    const std::string text = toUtf8(value);
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(start, &end, 10);
    const char* digits = start;
    while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r'))
        ++digits;
    if (*digits == '+' || *digits == '-')
        ++digits;
    if (end == start || !(*digits >= '0' && *digits <= '9') || *end != '\0')
        invalid(u"Integer value required: " + name + u"=\"" + value + u"\"");
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    return static_cast<int32_t>(v);
}

const TwString& TwXml::getText() const {
    if (!m_textLoaded) {
        const XMLCh* text = m_element->getTextContent();
        m_text = text ? TwString(text) : TwString();
        m_textLoaded = true;
    }
    return m_text;
}

bool TwXml::getTextBool() const {
    const TwString& text = getText();
    if (text == u"true")
        return true;
    if (text == u"false")
        return false;
    invalid(u"Boolean value required but CDATA =\"" + text + u"\"");
}

int64_t TwXml::getTextInt64() const {
    std::istringstream in(toUtf8(getText()));
    in.imbue(std::locale::classic());
    long long v = 0;
    if (!(in >> v))
        invalid(u"Integer value expected but CDATA =\" " + getText() + u"\"");
    return v;
}

uint64_t TwXml::getTextUInt64() const {
    std::istringstream in(toUtf8(getText()));
    in.imbue(std::locale::classic());
    unsigned long long v = 0;
    if (!(in >> v))
        invalid(u"Unsigned integer value expected but CDATA =\" " + getText() + u"\"");
    return v;
}
