#include "TwXml.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <sstream>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNode.hpp>

#include "TwConfigElement.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwXercesFileParser.h"

XERCES_CPP_NAMESPACE_USE

TW_LOG_CATEGORY(s_log, "framework.xml_parser");

namespace {

[[noreturn]] void invalid(const TwString& message) { TW_THROW(s_log, TwInvalidConfigException(message, u"default")); }

// The whole text as a decimal integer as the C library reads it (leading white space and a sign
// allowed, at least one digit, nothing after it), clamped to [low, high].
bool parseWhole(const TwString& value, long long low, long long high, long long& out) {
    const std::string text = toUtf8(value);
    const char* start = text.c_str();
    const char* digits = start;
    while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r'))
        ++digits;
    if (*digits == '+' || *digits == '-')
        ++digits;
    if (!(*digits >= '0' && *digits <= '9'))
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(start, &end, 10);
    if (end == start || *end != '\0')
        return false;
    out = v < low ? low : (v > high ? high : v);
    return true;
}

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

bool TwXml::hasAttribute(const TwString& name) const { return m_element->hasAttribute(name.c_str()); }

bool TwXml::getBoolAttribute(const TwString& name, bool required, bool defaultValue) const {
    if (!hasAttribute(name)) {
        getAttribute(name, required);  // writes the line, throws when required
        return defaultValue;
    }
    const TwString value = getAttribute(name, required);
    if (value == u"true")
        return true;
    if (value == u"false")
        return false;
    invalid(u"Boolean value required: " + name + u"=\"" + value + u"\"");
}

int32_t TwXml::getIntAttribute(const TwString& name, bool required, int32_t defaultValue) const {
    return static_cast<int32_t>(getInt64Attribute(name, required, defaultValue, INT32_MIN, INT32_MAX));
}

int64_t TwXml::getInt64Attribute(const TwString& name, bool required, int64_t defaultValue) const {
    return getInt64Attribute(name, required, defaultValue, INT64_MIN, INT64_MAX);
}

int64_t TwXml::getInt64Attribute(const TwString& name, bool required, int64_t defaultValue, int64_t low,
                                 int64_t high) const {
    if (!hasAttribute(name)) {
        getAttribute(name, required);  // writes the line, throws when required
        return defaultValue;
    }
    const TwString value = getAttribute(name, required);
    long long v = 0;
    if (!parseWhole(value, low, high, v))
        invalid(u"Integer value required: " + name + u"=\"" + value + u"\"");
    return v;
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

TwXml::List& TwXml::getChildren(List& out, const TwString& tagName, bool required) const {
    const size_t before = out.size();
    for (const DOMNode* n = m_element->getFirstChild(); n; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && tagName == n->getNodeName())
            out.push_back(std::make_unique<TwXml>(static_cast<const DOMElement*>(n)));
    if (required && out.size() == before)
        TW_THROW(s_log, TwConfigElementException(u"Required element not found: " + tagName));
    return out;
}

std::unique_ptr<TwXml> TwXml::getChild(const TwString& tagName, bool required) const {
    List children;
    getChildren(children, tagName, required);
    return children.empty() ? nullptr : std::move(children.front());
}

std::unique_ptr<TwXml> TwXml::findChild(const TwString& tagName, const TwString& attribute,
                                        const TwString& value) const {
    List children;
    getChildren(children, tagName, true);
    for (auto& child : children)
        if (child->hasAttribute(attribute) && child->getAttribute(attribute, false) == value)
            return std::move(child);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TwXmlDocument

TwXmlDocument::TwXmlDocument(const TwString& path) : m_parser(std::make_unique<TwXmlFileParser<TwConfigElement>>()) {
    // The parser logs what went wrong; the document only says that it did.
    m_parser->parse(path);
    const DOMDocument* document = m_parser->getDocument();
    m_root = document ? document->getDocumentElement() : nullptr;
    if (!m_root)
        invalid(u"parse file input failed: ");
}

TwXmlDocument::~TwXmlDocument() = default;
