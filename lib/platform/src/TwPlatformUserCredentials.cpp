#include "TwPlatformUserCredentials.h"

#include <cerrno>

namespace TwPlatform {

std::unique_ptr<CurrentUserNtlmContext> acquireCurrentUserNtlmCredentials(int& error) {
    error = ENOTSUP;
    return nullptr;
}

bool currentUserNtlmCredentialsAvailable() { return false; }

}  // namespace TwPlatform
