#pragma once
// The stored form of a server redirect: a client-local datastore object ("f" 12) at the
// well-known id "redirect_info" that holds one TwRedirectInfo under the key "redirect".
#include "TwDatastoreObject.h"
#include "TwRedirectInfo.h"

class TwDatastoreRedirectInfo : public TwDatastoreObject {
public:
    // Client-local flags, the well-known id and an empty redirect.
    TwDatastoreRedirectInfo();
    // Takes the other's redirect; this object's id, change ids and backing record stay.
    TwDatastoreRedirectInfo& operator=(const TwDatastoreRedirectInfo& other);

    const TwRedirectInfo& getRedirect() const { return m_redirect; }
    TwRedirectInfo& getRedirect() { return m_redirect; }
    void setRedirect(const TwRedirectInfo& redirect) { m_redirect = redirect; }

    // The held redirects are equal.
    bool operator==(const TwDatastoreRedirectInfo& other) const { return m_redirect == other.m_redirect; }
    bool operator!=(const TwDatastoreRedirectInfo& other) const { return !(*this == other); }

    // The base fields, then "redirect" as a nested record, local to the client (flag 1): a
    // missing or unreadable field loads as the empty redirect, and an empty redirect is not
    // written into a record that lacks the field.
    void exchange(TwRecordExchange& ex) override;

private:
    TwRedirectInfo m_redirect;
};
