#pragma once
// A read-only wrapper around one element of a parsed DOM tree, with typed attribute and text
// getters, and the escaping of text for XML output.
#include <cstdint>

#include <xercesc/util/XercesDefs.hpp>

#include "TwString.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
XERCES_CPP_NAMESPACE_END

// The text with &, <, >, ' and " replaced by their entities, in one pass.
TwString xmlEscape(const TwString& text);

class TwXml {
public:
    // The document owns the element; the wrapper never touches the tree.
    explicit TwXml(const XERCES_CPP_NAMESPACE::DOMElement* element) : m_element(element) {}

    const XERCES_CPP_NAMESPACE::DOMElement* getElement() const { return m_element; }
    TwString getTagName() const;

    // A missing attribute writes a line to standard output; a required one then throws
    // TwInvalidConfigException, an optional one gives the default.
    TwString getAttribute(const TwString& name, bool required, const TwString& defaultValue = TwString()) const;
    // The whole value must be a decimal integer (clamped to 32 bits).
    int32_t getIntAttribute(const TwString& name, bool required, int32_t defaultValue) const;

    // The element's text content, read once and cached.
    const TwString& getText() const;
    // Exactly "true" or "false".
    bool getTextBool() const;
    // A number at the start of the text (leading white space skipped, the rest ignored).
    int64_t getTextInt64() const;
    uint64_t getTextUInt64() const;

private:
    const XERCES_CPP_NAMESPACE::DOMElement* m_element;
    mutable TwString m_text;
    mutable bool m_textLoaded = false;
};
