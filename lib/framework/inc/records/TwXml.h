#pragma once
// Reading parsed XML: TwXml, a read-only wrapper around one element of a DOM tree with typed
// attribute and text getters and lookups of child elements by tag name, and TwXmlDocument,
// which parses a file into such a tree. Also the escaping of text for XML output.
//
// The XML library is initialised once, before main, with the configuration's parser set-up
// (TwXercesFileParser.h), which documents also parse with.
#include <cstdint>
#include <memory>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#include "TwString.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
XERCES_CPP_NAMESPACE_END

class TwConfigElement;
template <class T>
class TwXmlFileParser;

// The text with &, <, >, ' and " replaced by their entities, in one pass.
TwString xmlEscape(const TwString& text);

class TwXml {
public:
    using List = std::vector<std::unique_ptr<TwXml>>;

    // The document owns the element; the wrapper never touches the tree and must not outlive it.
    explicit TwXml(const XERCES_CPP_NAMESPACE::DOMElement* element) : m_element(element) {}

    const XERCES_CPP_NAMESPACE::DOMElement* getElement() const { return m_element; }
    TwString getTagName() const;
    bool hasAttribute(const TwString& name) const;

    // A missing attribute writes a line to standard output; a required one then throws
    // TwInvalidConfigException, an optional one gives the default.
    TwString getAttribute(const TwString& name, bool required, const TwString& defaultValue = TwString()) const;
    // Exactly "true" or "false".
    bool getBoolAttribute(const TwString& name, bool required, bool defaultValue) const;
    // The whole value must be a decimal integer (leading white space and a sign allowed);
    // values beyond the type's range are clamped to it.
    int32_t getIntAttribute(const TwString& name, bool required, int32_t defaultValue) const;
    int64_t getInt64Attribute(const TwString& name, bool required, int64_t defaultValue) const;

    // The element's text content, read once and cached.
    const TwString& getText() const;
    // Exactly "true" or "false".
    bool getTextBool() const;
    // A number at the start of the text (leading white space skipped, the rest ignored).
    int64_t getTextInt64() const;
    uint64_t getTextUInt64() const;

    // Appends the direct child elements of that tag name, in document order (the list is not
    // emptied first). None found when required throws TwConfigElementException.
    List& getChildren(List& out, const TwString& tagName, bool required) const;
    // The first direct child of that tag name, or null.
    std::unique_ptr<TwXml> getChild(const TwString& tagName, bool required) const;
    // The first direct child of that tag name whose attribute has exactly that value, or null;
    // an element without any child of that name throws TwConfigElementException.
    std::unique_ptr<TwXml> findChild(const TwString& tagName, const TwString& attribute,
                                     const TwString& value) const;

private:
    int64_t getInt64Attribute(const TwString& name, bool required, int64_t defaultValue, int64_t low,
                              int64_t high) const;

    const XERCES_CPP_NAMESPACE::DOMElement* m_element;
    mutable TwString m_text;
    mutable bool m_textLoaded = false;
};

// A parsed XML file; its tree lives as long as the document.
class TwXmlDocument {
public:
    // Throws TwInvalidConfigException "parse file input failed: " when the file cannot be read
    // or parsed.
    explicit TwXmlDocument(const TwString& path);
    ~TwXmlDocument();
    TwXmlDocument(const TwXmlDocument&) = delete;
    TwXmlDocument& operator=(const TwXmlDocument&) = delete;

    const XERCES_CPP_NAMESPACE::DOMElement* getRootElement() const { return m_root; }
    TwXml getRoot() const { return TwXml(m_root); }

private:
    std::unique_ptr<TwXmlFileParser<TwConfigElement>> m_parser;
    const XERCES_CPP_NAMESPACE::DOMElement* m_root = nullptr;
};
