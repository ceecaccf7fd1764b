#pragma once
// A developer of the service's API: a datastore object that belongs to a user and holds that
// user's API access keys. The private access key is a secret: record dumps do not show it and
// these types never log it.
//
// TwDevKeyInfo fields, all required, flag 128: "dki_akid" text, "dki_pak" text, "dki_en" bool,
// "dki_tc" int64.
// TwDeveloper fields after the base fields, flag 128: "dev_keys" key id -> TwDevKeyInfo (empty;
// a missing or damaged field loads as empty), "dev_u" uint32 required, "dev_en" bool true.
#include <cstdint>
#include <map>

#include "TwDatastoreObject.h"
#include "TwObject.h"
#include "TwString.h"

class TwDevKeyInfo : public TwObject {
public:
    TwDevKeyInfo() = default;
    // Enabled.
    TwDevKeyInfo(const TwString& accessKeyId, const TwString& privateAccessKey, int64_t tc)
        : m_accessKeyId(accessKeyId), m_privateAccessKey(privateAccessKey), m_enabled(true), m_tc(tc) {}
    TwDevKeyInfo(const TwDevKeyInfo&) = default;
    TwDevKeyInfo& operator=(const TwDevKeyInfo&) = default;
    ~TwDevKeyInfo() override;

    const TwString& getAccessKeyId() const { return m_accessKeyId; }
    const TwString& getPrivateAccessKey() const { return m_privateAccessKey; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    int64_t getTc() const { return m_tc; }

    bool operator==(const TwDevKeyInfo& o) const {
        return m_accessKeyId == o.m_accessKeyId && m_privateAccessKey == o.m_privateAccessKey &&
               m_enabled == o.m_enabled && m_tc == o.m_tc;
    }

    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_accessKeyId;
    TwString m_privateAccessKey;
    bool m_enabled = false;
    int64_t m_tc = 0;
};

class TwDeveloper : public TwDatastoreObject {
public:
    using KeyMap = std::map<TwString, TwDevKeyInfo>;

    TwDeveloper() = default;
    explicit TwDeveloper(uint32_t userId) : m_userId(userId) {}
    ~TwDeveloper() override;

    // An id already held keeps its first key.
    void addKey(const TwString& accessKeyId, const TwString& privateAccessKey, int64_t tc);
    // The key of exactly that id (valid until the map changes), or null.
    const TwDevKeyInfo* findKey(const TwString& accessKeyId) const;
    const KeyMap& getKeys() const { return m_keys; }
    uint32_t getUserId() const { return m_userId; }
    bool isEnabled() const { return m_enabled; }

    void exchange(TwRecordExchange& ex) override;

private:
    KeyMap m_keys;
    uint32_t m_userId = NO_USER;
    bool m_enabled = true;
};
