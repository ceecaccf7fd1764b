#pragma once
// The signed-in user's own network credentials, as a single sign-on store of the desktop login
// hands them to NTLM.
#include <cstdint>
#include <memory>
#include <vector>

namespace TwPlatform {

// An outbound NTLM security context with the signed-in user's credentials: the store itself
// builds the negotiate and authenticate messages.
class CurrentUserNtlmContext {
public:
    virtual ~CurrentUserNtlmContext() = default;
    // The next token: with no input the negotiate message, with a challenge message the
    // authenticate message. False when the store cannot produce it.
    virtual bool nextToken(const std::vector<uint8_t>& input, std::vector<uint8_t>& token) = 0;
};

// Acquires the signed-in user's outbound NTLM credentials. This system keeps no store that can
// answer NTLM on the user's behalf, so the result is null with error set to ENOTSUP: NTLM proxy
// authentication works with the credentials the user configured.
std::unique_ptr<CurrentUserNtlmContext> acquireCurrentUserNtlmCredentials(int& error);

// Whether acquireCurrentUserNtlmCredentials can succeed here (false).
bool currentUserNtlmCredentialsAvailable();

}  // namespace TwPlatform
