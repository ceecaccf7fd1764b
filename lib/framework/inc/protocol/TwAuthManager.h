#pragma once
// The process-wide registry from authentication domain to the handler of its users. Every
// operation names a domain; the manager forwards it to that domain's handler under a
// reader/writer lock held across the call, so a handler that is being removed finishes the
// calls in flight first and receives none after. The lock favours writers and is not
// recursive. The manager holds no user data and does not own its handlers.
//
// It also offers helpers for values kept encrypted under a DES key given as Base64 text.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>

#include "TwAuthHandler.h"
#include "TwString.h"

class TwAuthManager {
public:
    // How users and organizations print in the change lines; the library that defines them
    // installs these. A null pointer always prints "null"; without a writer a user or
    // organization prints as its address.
    using UserWriter = std::ostream& (*)(std::ostream&, const TwUser*);
    using OrganizationWriter = std::ostream& (*)(std::ostream&, const TwOrganization*);
    static void setObjectWriters(UserWriter userWriter, OrganizationWriter organizationWriter);

    // The process's manager, created on first use.
    static TwAuthManager* instance();

    // An empty manager; the process uses instance(), separate managers serve tests.
    TwAuthManager();
    ~TwAuthManager();
    TwAuthManager(const TwAuthManager&) = delete;
    TwAuthManager& operator=(const TwAuthManager&) = delete;

    // Replaces a handler already registered for the domain.
    void addHandler(const char16_t* domain, TwAuthHandler* handler);
    // Waits for the calls in flight; an unknown domain changes nothing.
    void removeHandler(const char16_t* domain);

    // The handler's status, or 4 ("failed_error") when the domain has no handler (the token
    // is then untouched). Handler exceptions pass unchanged.
    int authenticate(const TwAuthCredentials& credentials, TwAuthToken& token);

    // Lookups throw only TwAuthException: "invalid domain" without a handler, otherwise with
    // the message of the handler's TwException.
    bool getUserByName(const char16_t* domain, const char16_t* userName, TwUser*& user);
    bool getUserById(const char16_t* domain, uint32_t userId, TwUser*& user);
    bool getOrgById(const char16_t* domain, uint32_t orgId, TwOrganization*& organization);
    bool getUserByDisplayName(const char16_t* domain, const char16_t* displayName, TwUser*& user);

    // Changes: the handler's result, false when the domain has no handler; handler
    // exceptions pass unchanged.
    bool createUser(const char16_t* domain, TwUser* user);
    bool updateUser(const char16_t* domain, TwUser* user);
    bool deleteUser(const char16_t* domain, TwUser* user, bool removeObjects);
    bool createOrganization(const char16_t* domain, TwOrganization* organization);
    bool updateOrganization(const char16_t* domain, TwOrganization* organization);

    // A random DES key (odd parity, never weak) as Base64 in line form: 11 characters, "=",
    // line feed.
    static TwString generateKey();
    // DES in ECB mode over the text in the system code page, zero-filled to whole 8-byte
    // blocks, as Base64 in line form. False for a key that does not decode to 8 bytes or fails
    // the parity and weak-key check.
    static bool encryptValue(const TwString& key, const TwString& text, TwString& encrypted);
    // The reverse; also false for a value whose length is not a multiple of 8. The text is
    // untouched on failure.
    static bool decryptValue(const TwString& key, const TwString& encrypted, TwString& text);

private:
    class Lock;
    template <class R, class F>
    R lookup(const char16_t* domain, F&& call);
    TwAuthHandler* findHandler(const TwString& domain);

    std::map<TwString, TwAuthHandler*> m_handlers;
    std::unique_ptr<Lock> m_lock;
};
