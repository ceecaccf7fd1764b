#pragma once
// The saved login (TwLoginInfo) as a datastore record, kept at the well-known dsid
// "login_info" of the local volume. Lives only in the volume that holds it ("f" 12).
//
// Stored field after the base fields: "login" (sub-record, required): the login's own record.
#include "TwDatastoreObject.h"
#include "TwLoginInfo.h"

class TwDatastoreLoginInfo : public TwDatastoreObject {
public:
    TwDatastoreLoginInfo();
    explicit TwDatastoreLoginInfo(const TwLoginInfo& login);
    ~TwDatastoreLoginInfo() override;

    const TwLoginInfo& getLoginInfo() const { return m_login; }
    void setLoginInfo(const TwLoginInfo& login) { m_login = login; }

    void exchange(TwRecordExchange& ex) override;

private:
    TwLoginInfo m_login;
};
