#pragma once
// Display texts of the engine looked up by key and locale, with the caller's text as fallback.
//
// The registry holds one provider per locale name; a provider's texts come from the
// local_string elements of a configuration (<local_string name="key" value="text"/>). A lookup
// tries the named locale, then the "Default" locale, then the caller's fallback.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "TwConfigListener.h"

class TwLocalStringProvider : public TwConfigListener {
public:
    // Registered with the process-wide configuration manager unless told otherwise (a provider
    // that reads its own file through a private manager is not).
    explicit TwLocalStringProvider(bool registerListener = true);
    // Loads every local_string child of the root (at least one is required); a later element
    // of the same name replaces the earlier value.
    void configure(TwConfigElement* root) override;
    // The text stored under the key, or null.
    const TwString* lookup(const TwString& key) const;

private:
    std::unordered_map<TwString, TwString> m_texts;
};

class TwLocalString : public TwConfigListener {
public:
    static constexpr const char16_t* DEFAULT_LOCALE = u"Default";

    // The registry, created (and registered as a configuration listener) on first use.
    static TwLocalString& instance();

    // Reads the optional resource element and its optional path; nothing else changes.
    void configure(TwConfigElement* root) override;

    // Places a provider under an exact locale name; the registry owns it from then on and
    // replaces an earlier provider of that name. Providers are placed before lookups begin.
    void registerProvider(const TwString& locale, std::unique_ptr<TwLocalStringProvider> provider);
    const TwLocalStringProvider* getProvider(const TwString& locale) const;

private:
    TwLocalString();
    std::unordered_map<TwString, std::unique_ptr<TwLocalStringProvider>> m_providers;
    TwString m_resourcePath;
};

// The text of the key in the locale (which may be null), else in the "Default" locale, else
// the fallback (which may be null: the empty text).
TwString& getLocalString(TwString& out, const TwString& key, const char16_t* locale, const char16_t* fallback);
