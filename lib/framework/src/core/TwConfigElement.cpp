#include "TwConfigElement.h"

#include <cerrno>
#include <climits>
#include <exception>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNode.hpp>

#include "TwConfig.h"
#include "TwLog.h"

XERCES_CPP_NAMESPACE_USE

TW_LOG_CATEGORY(s_log, "ConfigElement.Logger");

const char16_t* twOutsideInputKey() { return u"tw.outside_input"; }

std::recursive_mutex& twConfigElementLock() {
    static std::recursive_mutex lock;
    return lock;
}

namespace {

// A whole decimal int as a stream reads it: leading white space, an optional sign, digits, and
// nothing after them.
bool parseInt32(const TwString& text, int32_t& out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c - u'0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

// The names of a path before its leaf, runs of '/' counting as one separator.
std::vector<TwString> parentNames(const TwString& path, size_t leafStart) {
    std::vector<TwString> names;
    size_t pos = 0;
    while (pos < leafStart) {
        size_t next = path.find(u'/', pos);
        if (next == TwString::npos || next >= leafStart)
            next = leafStart;
        if (next > pos)
            names.push_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return names;
}

DOMElement* firstChildNamed(DOMElement* parent, const TwString& name) {
    for (DOMNode* n = parent->getFirstChild(); n; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && name == n->getNodeName())
            return static_cast<DOMElement*>(n);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TwXercesElement

template <class T>
TwXercesElement<T>::~TwXercesElement() = default;

template <class T>
TwString TwXercesElement<T>::getTagName() const {
    return m_node ? TwString(m_node->getTagName()) : TwString();
}

template <class T>
bool TwXercesElement<T>::isOutsideInput() const {
    const DOMDocument* document = m_node ? m_node->getOwnerDocument() : nullptr;
    return document && document->getUserData(twOutsideInputKey()) != nullptr;
}

template <class T>
typename TwXercesElement<T>::Ptr& TwXercesElement<T>::getChildWithAttribute(Ptr& out, const TwString& path,
                                                                            const TwString& attribute,
                                                                            const TwString& value) {
    std::lock_guard<std::recursive_mutex> g(twConfigElementLock());
    out.reset();
    List children;
    getChildren(children, path, true);
    TwString text;
    for (auto& child : children) {
        child->getAttribute(text, attribute, false, nullptr);
        if (text == value) {
            out = child;
            break;
        }
    }
    return out;
}

template <class T>
int32_t TwXercesElement<T>::getInt(const TwString& name, bool required, int32_t defaultValue) {
    std::lock_guard<std::recursive_mutex> g(twConfigElementLock());
    TwString text;
    getAttribute(text, name, required, nullptr);
    if (text.empty())
        return defaultValue;
    int32_t value = 0;
    if (!parseInt32(text, value))
        throwInvalidValue(name, text);
    return value;
}

template <class T>
bool TwXercesElement<T>::getBool(const TwString& name, bool required, bool defaultValue) {
    std::lock_guard<std::recursive_mutex> g(twConfigElementLock());
    TwString text;
    getAttribute(text, name, required, nullptr);
    if (text.empty())
        return defaultValue;
    if (text == u"true")
        return true;
    if (text == u"false")
        return false;
    throwError(u"Boolean value required: " + name + u"=\"" + text + u"\"");
    std::terminate();  // throwError never returns
}

template <class T>
const TwString& TwXercesElement<T>::getText() {
    if (m_text.empty() && m_node) {
        const XMLCh* content = m_node->getTextContent();
        if (content)
            m_text = content;
    }
    return m_text;
}

template <class T>
typename TwXercesElement<T>::Ptr& TwXercesElement<T>::getChild(Ptr& out, const TwString& path, bool required) {
    std::lock_guard<std::recursive_mutex> g(twConfigElementLock());
    List children;
    getChildren(children, path, required);
    if (children.empty())
        out.reset();
    else
        out = children.front();
    return out;
}

template <class T>
typename TwXercesElement<T>::List& TwXercesElement<T>::getChildren(List& out, const TwString& path, bool required) {
    std::lock_guard<std::recursive_mutex> g(twConfigElementLock());
    out.clear();
    const size_t slash = path.rfind(u'/');
    const size_t leafStart = slash == TwString::npos ? 0 : slash + 1;
    const TwString leaf = path.substr(leafStart);
    DOMElement* parent = m_node;
    if (parent && slash != TwString::npos) {
        for (const TwString& name : parentNames(path, slash)) {
            parent = firstChildNamed(parent, name);
            if (!parent)
                break;
        }
    }
    if (parent && !leaf.empty()) {
        for (DOMNode* n = parent->getFirstChild(); n; n = n->getNextSibling()) {
            if (n->getNodeType() == DOMNode::ELEMENT_NODE && leaf == n->getNodeName()) {
                auto child = std::make_shared<T>();
                child->setNode(static_cast<DOMElement*>(n));
                out.push_back(std::move(child));
            }
        }
    }
    if (out.empty() && required)
        throwError(u"Error, required element not found:" + path);
    return out;
}

template <class T>
DOMNode* TwXercesElement<T>::appendChild(TwXercesElement* other) {
    if (!m_node || !other || !other->m_node)
        return nullptr;
    return m_node->appendChild(other->m_node);
}

template <class T>
void TwXercesElement<T>::setAttribute(const TwString& name, const TwString& value) {
    if (m_node)
        m_node->setAttribute(name.c_str(), value.c_str());
}

template <class T>
void TwXercesElement<T>::setNode(DOMElement* node) {
    m_node = node;
}

template <class T>
DOMElement* TwXercesElement<T>::getNode() const {
    return m_node;
}

template <class T>
void TwXercesElement<T>::throwInvalidValue(const TwString& name, const TwString& text) {
    throwError(u"Invalid " + name + u" value " + text + u"\n");
    std::terminate();  // throwError never returns
}

template class TwXercesElement<TwConfigElement>;

// ---------------------------------------------------------------------------------------------
// TwConfigElement

TwConfigElement::TwConfigElement(const TwConfigElement* other) {
    if (other)
        m_node = other->m_node;
}

TwConfigElement::TwConfigElement(DOMElement* node) { m_node = node; }

TwString& TwConfigElement::getAttribute(TwString& out, const TwString& name, bool required,
                                        const char16_t* defaultText) {
    std::lock_guard<std::recursive_mutex> g(twConfigElementLock());
    const bool has = m_node && m_node->hasAttribute(name.c_str());
    const XMLCh* value = has ? m_node->getAttribute(name.c_str()) : nullptr;
    const bool empty = !value || !*value;
    if (empty && required)
        throwError(u"element: " + getTagName() + u", required attribute not found: " + name);
    if (has) {
        out = value;
        if (out.find(u"${") != TwString::npos) {
            TwConfigManager::instance().substituteProperties(out);
            m_node->setAttribute(name.c_str(), out.c_str());
            out = m_node->getAttribute(name.c_str());
        }
    } else {
        out = defaultText ? defaultText : u"";
    }
    return out;
}

void TwConfigElement::throwError(const TwString& message) {
    TW_THROW(s_log, TwConfigElementException(this, message));
}

// ---------------------------------------------------------------------------------------------

TwConfigElementException::TwConfigElementException(const TwConfigElement*, const TwString& message)
    : TwConfigException(u"TwConfigElementException", u"TwConfigElementException: " +
                                                         TwConfigManager::instance().getCurrentFile() + u" (" +
                                                         message + u")") {}
