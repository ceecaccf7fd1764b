#pragma once
// The identity under which a peer or a local component acts: authentication domain, display
// name, user id and role bits, and where the request comes from.
#include <cstdint>

#include "TwString.h"

class TwAuthToken {
public:
    // The default token: domain "(local)", IP address "127.0.0.1", agent "(unknown)".
    TwAuthToken() = default;
    virtual ~TwAuthToken() = default;
    TwAuthToken(const TwAuthToken&) = default;
    TwAuthToken& operator=(const TwAuthToken&) = default;

    TwString domain = u"(local)";
    TwString displayName;
    uint32_t userId = 0;
    uint32_t roles = 0;
    TwString IPAddress = u"127.0.0.1";
    TwString agentName = u"(unknown)";
    TwString agentHostInfo = u"(unknown)";
    int32_t requestId = 0;
};
