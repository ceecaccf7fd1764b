#include "TwLocalString.h"

#include "TwConfigElement.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.local_string");
TW_LOG_CATEGORY(s_providerLog, "framework.local_string_provider");

namespace {

bool equalsIgnoringCase(const TwString& a, const char16_t* b) {
    const TwString other = b;
    if (a.size() != other.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = other[i];
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TwLocalStringProvider

TwLocalStringProvider::TwLocalStringProvider(bool registerListener)
    : TwConfigListener(u"TwLocalStringProvider", registerListener) {}

void TwLocalStringProvider::configure(TwConfigElement* root) {
    TwConfigElementList strings;
    root->getChildren(strings, u"local_string", true);
    TwString name, value;
    for (auto& s : strings) {
        s->getAttribute(name, u"name", true);
        s->getAttribute(value, u"value", true);
        TW_LOG_INFO(s_providerLog, "Local string: name = " << name << ", value = " << value);
        m_texts[name] = value;
    }
}

const TwString* TwLocalStringProvider::lookup(const TwString& key) const {
    auto it = m_texts.find(key);
    return it == m_texts.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// TwLocalString

TwLocalString& TwLocalString::instance() {
    static TwLocalString registry;
    return registry;
}

TwLocalString::TwLocalString() : TwConfigListener(u"TwLocalString", true) {}

void TwLocalString::configure(TwConfigElement* root) {
    TwConfigElementPtr resource;
    root->getChild(resource, u"resource", false);
    if (resource)
        resource->getAttribute(m_resourcePath, u"path", false, u"");
}

void TwLocalString::registerProvider(const TwString& locale, std::unique_ptr<TwLocalStringProvider> provider) {
    if (provider)
        m_providers[locale] = std::move(provider);
}

const TwLocalStringProvider* TwLocalString::getProvider(const TwString& locale) const {
    auto it = m_providers.find(locale);
    return it == m_providers.end() ? nullptr : it->second.get();
}

TwString& getLocalString(TwString& out, const TwString& key, const char16_t* locale, const char16_t* fallback) {
    const TwLocalString& registry = TwLocalString::instance();
    const TwString name = locale ? locale : u"";
    if (!name.empty()) {
        if (const TwLocalStringProvider* p = registry.getProvider(name)) {
            if (const TwString* text = p->lookup(key)) {
                out = *text;
                return out;
            }
        }
    }
    if (!equalsIgnoringCase(name, TwLocalString::DEFAULT_LOCALE)) {
        if (const TwLocalStringProvider* p = registry.getProvider(TwLocalString::DEFAULT_LOCALE)) {
            if (const TwString* text = p->lookup(key)) {
                out = *text;
                return out;
            }
        }
    }
    out = fallback ? fallback : u"";
    return out;
}
