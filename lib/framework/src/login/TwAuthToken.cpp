#include "TwAuthToken.h"

#include <ostream>
#include <string>

#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwAuthToken> s_factory(typeid(TwAuthToken), u"TwAuthToken", u"TwObject");

// The record holds the unsigned members as signed 32-bit numbers.
void exchangeSigned(TwRecordExchange& ex, const char* name, uint32_t& member) {
    int32_t value = static_cast<int32_t>(member);
    ex.exchange(name, value, TwRecordField::KEEP_FLAGS);
    if (ex.isLoading())
        member = static_cast<uint32_t>(value);
}

}  // namespace

TwAuthToken::TwAuthToken(const char16_t* domainText, const char16_t* displayNameText, uint32_t user,
                         uint32_t roleBits, const char16_t* ipAddress, const char16_t* agent)
    : domain(domainText ? domainText : u""),
      displayName(displayNameText ? displayNameText : u""),
      userId(user),
      roles(roleBits),
      IPAddress(ipAddress ? ipAddress : u""),
      agentName(agent ? agent : u"") {}

TwAuthToken& TwAuthToken::operator=(const TwAuthToken& other) {
    if (this == &other)
        return *this;
    domain = other.domain;
    displayName = other.displayName;
    userId = other.userId;
    roles = other.roles;
    IPAddress = other.IPAddress;
    agentName = other.agentName;
    agentHostInfo = other.agentHostInfo;
    return *this;
}

void TwAuthToken::reset() {
    domain.clear();
    displayName.clear();
    userId = 0;
    roles = 0;
    requestId = 0;
}

bool TwAuthToken::operator==(const TwAuthToken& o) const {
    return domain == o.domain && displayName == o.displayName && userId == o.userId && roles == o.roles;
}

void TwAuthToken::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("domain", domain, TwRecordField::KEEP_FLAGS);
    ex.exchange("displayName", displayName, TwRecordField::KEEP_FLAGS);
    exchangeSigned(ex, "userId", userId);
    exchangeSigned(ex, "roles", roles);
    ex.exchange("IPAddress", IPAddress, TwRecordField::KEEP_FLAGS);
    ex.exchange("agentName", agentName, TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("agentHostInfo", agentHostInfo, u"", TwRecordField::KEEP_FLAGS);
}

std::ostream& operator<<(std::ostream& os, const TwAuthToken& t) {
    return os << "{userid=" << std::to_string(t.userId) << " display=" << t.displayName
              << " roles=" << std::to_string(t.roles) << " agent=" << t.agentName << " host_info=" << t.agentHostInfo
              << " ip=" << t.IPAddress << "}";
}
