#pragma once
// Who is on the other end of a serving channel. A channel serves only a peer that this side
// authenticated: the connection was accepted here and its handshake succeeded. A channel on a
// connection this side opened (this side logged in to the peer) serves nothing, whatever the
// peer's role.
#include <cstdint>

#include "TwAuthToken.h"

class TwConnection;

namespace twrelay {
// The authenticated peer's token; false when the connection is missing, was opened by this
// side or has not finished its handshake.
bool authenticatedPeer(TwConnection* connection, TwAuthToken& peer);
// The super-user role bit is set in the token.
bool isSuperUser(const TwAuthToken& token);
// A token of this engine's own with the super-user role: user id 0 and the agent name.
TwAuthToken superUserToken(const char16_t* agentName);
}  // namespace twrelay
