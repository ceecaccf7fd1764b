#pragma once
// The identity under which a peer or a local component acts: authentication domain, display
// name, user id and role bits, and where the request comes from (IP address, agent name and
// agent host information). A plain value without a lock; whoever shares one guards it.
#include <cstdint>
#include <iosfwd>

#include "TwObject.h"
#include "TwString.h"

class TwAuthToken : public TwObject {
public:
    // The role bit of a super-user.
    enum : uint32_t { ROLE_SUPER_USER = 4 };

    // The default token: domain "(local)", IP address "127.0.0.1", agent and host information
    // "(unknown)".
    TwAuthToken() = default;
    // The six fields; the agent host information is empty and the request id 0.
    TwAuthToken(const char16_t* domain, const char16_t* displayName, uint32_t userId, uint32_t roles,
                const char16_t* ipAddress, const char16_t* agentName);
    // Every member, the request id and the object name included.
    TwAuthToken(const TwAuthToken&) = default;
    // The seven record fields; the request id and the object name stay.
    TwAuthToken& operator=(const TwAuthToken& other);
    ~TwAuthToken() override = default;

    // Empties the domain and display name and zeroes user id, roles and request id; the IP
    // address and the agent fields stay.
    void reset();

    const TwString& getDomain() const { return domain; }
    void setDomain(const char16_t* text) { domain = text ? text : u""; }
    const TwString& getDisplayName() const { return displayName; }
    void setDisplayName(const char16_t* text) { displayName = text ? text : u""; }
    uint32_t getUserId() const { return userId; }
    void setUserId(uint32_t id) { userId = id; }
    uint32_t getRoles() const { return roles; }
    void setIPAddress(const char16_t* text) { IPAddress = text ? text : u""; }
    void setAgentName(const char16_t* text) { agentName = text ? text : u""; }
    void setAgentHostInfo(const char16_t* text) { agentHostInfo = text ? text : u""; }
    int32_t getRequestId() const { return requestId; }
    void setRequestId(int32_t id) { requestId = id; }

    // Domain and display name (exact), user id and roles; where the request comes from plays
    // no part.
    bool operator==(const TwAuthToken& other) const;
    bool operator!=(const TwAuthToken& other) const { return !(*this == other); }

    // "domain", "displayName", "userId", "roles", "IPAddress" and "agentName" are required;
    // "agentHostInfo" loads as empty when missing. The request id is not stored.
    void exchange(TwRecordExchange& ex) override;

    TwString domain = u"(local)";
    TwString displayName;
    uint32_t userId = 0;
    uint32_t roles = 0;
    TwString IPAddress = u"127.0.0.1";
    TwString agentName = u"(unknown)";
    TwString agentHostInfo = u"(unknown)";
    int32_t requestId = 0;
};

// "{userid=<id> display=<name> roles=<bits> agent=<agent> host_info=<info> ip=<address>}", the
// numbers unsigned.
std::ostream& operator<<(std::ostream& os, const TwAuthToken& token);
