#pragma once
// An agent or capability descriptor of the protocol handshake: a kind key, a name, a version, the
// update status that the server assigns and host information. The hello request's agent
// information is one; the protocol configuration's capability list holds them.
#include <cstdint>
#include <iosfwd>

#include "TwObject.h"
#include "TwVersion.h"

class TwCapability : public TwObject {
public:
    enum UpdateStatus : int32_t {
        MANDATORY = 0,  // an update of the agent is required
        OPTIONAL = 1,   // compatible; a newer version exists
        OK = 2,         // no update is needed
    };

    TwCapability() = default;

    const TwString& getKey() const { return m_key; }
    void setKey(const TwString& key) { m_key = key; }
    const TwString& getName() const { return m_name; }
    void setName(const TwString& name) { m_name = name; }
    const TwVersion& getVersion() const { return m_version; }
    void setVersion(const TwVersion& version) { m_version.setVersion(version); }
    int32_t getUpdateStatus() const { return m_updateStatus; }
    void setUpdateStatus(int32_t status) { m_updateStatus = status; }
    const TwString& getHostInfo() const { return m_hostInfo; }
    void setHostInfo(const TwString& hostInfo) { m_hostInfo = hostInfo; }

    // Key, name, version and update status; the host information plays no part.
    bool operator==(const TwCapability& other) const;
    bool operator!=(const TwCapability& other) const { return !(*this == other); }

    // "key", "name", "version" (a sub-record) and "update_status" (unsigned 8-bit) are required;
    // "host_info" is optional and not written while empty into a record that lacks it.
    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_key;
    TwString m_name;
    TwVersion m_version;
    int32_t m_updateStatus = MANDATORY;
    TwString m_hostInfo;
};

// "{key='k' name='n' version=5.2.0.0.0.0 update_status=2 host_info=h}".
std::ostream& operator<<(std::ostream& os, const TwCapability& capability);
