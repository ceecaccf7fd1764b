#pragma once
// One element of a parsed XML configuration.
//
// An element stands for a DOM element of a document that belongs to a TwXmlFileParser (held by
// the configuration manager); it is usable only while that document lives. Child lookups take
// a path of names separated by '/' ("pods/pod": the pod children of the first pods child) and
// hand out new elements. Attribute reads understand required attributes, defaults and property
// references ("${Name}", replaced from the configuration manager's properties).
//
// Every reading operation holds one process-wide recursive lock, shared by all elements of all
// documents, because the DOM is not safe for concurrent use.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#include "TwString.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
class DOMNode;
XERCES_CPP_NAMESPACE_END

// The lock that guards every configuration tree.
std::recursive_mutex& twConfigElementLock();
// The key of the DOM user data that marks a document received from outside the program.
const char16_t* twOutsideInputKey();

template <class T>
class TwXercesElement {
public:
    using Ptr = std::shared_ptr<T>;
    using List = std::vector<std::shared_ptr<T>>;

    TwXercesElement() = default;
    virtual ~TwXercesElement();

    // The first child at the path whose attribute has exactly that value, else null. A path
    // without any child is an error.
    virtual Ptr& getChildWithAttribute(Ptr& out, const TwString& path, const TwString& attribute,
                                       const TwString& value);
    // An attribute that is absent or empty counts as missing: required, it throws; otherwise an
    // absent attribute gives the default (unchanged) or the empty text, an empty one the empty
    // text. Property references are replaced, and the replaced text is written back.
    virtual TwString& getAttribute(TwString& out, const TwString& name, bool required = false,
                                   const char16_t* defaultText = nullptr) = 0;
    // A whole decimal 32-bit integer (leading white space and a sign allowed); the default when
    // the attribute is absent or empty.
    virtual int32_t getInt(const TwString& name, bool required = false, int32_t defaultValue = 0);
    // Exactly "true" or "false"; the default when absent or empty.
    virtual bool getBool(const TwString& name, bool required = false, bool defaultValue = false);
    // All descendant text, cached on first use.
    virtual const TwString& getText();
    virtual Ptr& getChild(Ptr& out, const TwString& path, bool required = false);
    virtual List& getChildren(List& out, const TwString& path, bool required = false);
    // Appends the other element's DOM element (of the same document) as the last child.
    virtual XERCES_CPP_NAMESPACE::DOMNode* appendChild(TwXercesElement* other);
    virtual void setAttribute(const TwString& name, const TwString& value);
    virtual void setNode(XERCES_CPP_NAMESPACE::DOMElement* node);
    virtual XERCES_CPP_NAMESPACE::DOMElement* getNode() const;
    [[noreturn]] virtual void throwError(const TwString& message) = 0;
    [[noreturn]] virtual void throwInvalidValue(const TwString& name, const TwString& text);

    // The element's tag name, empty for an element that stands for nothing.
    TwString getTagName() const;
    // Whether the element's document was received from outside the program (the
    // configuration manager marks such documents).
    bool isOutsideInput() const;

protected:
    TwString m_text;
    XERCES_CPP_NAMESPACE::DOMElement* m_node = nullptr;
};

class TwConfigElement : public TwXercesElement<TwConfigElement> {
public:
    TwConfigElement() = default;
    // Stands for the same DOM element as the other (for nothing when given null).
    explicit TwConfigElement(const TwConfigElement* other);
    explicit TwConfigElement(XERCES_CPP_NAMESPACE::DOMElement* node);

    TwString& getAttribute(TwString& out, const TwString& name, bool required = false,
                           const char16_t* defaultText = nullptr) override;
    // Throws TwConfigElementException built from this element; the throw is logged first.
    [[noreturn]] void throwError(const TwString& message) override;
};

using TwConfigElementPtr = std::shared_ptr<TwConfigElement>;
using TwConfigElementList = std::vector<TwConfigElementPtr>;
