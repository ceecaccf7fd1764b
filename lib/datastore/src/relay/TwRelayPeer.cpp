#include "TwRelayPeer.h"

#include "TwConnection.h"
#include "TwProtoChannel.h"

namespace twrelay {

bool authenticatedPeer(TwConnection* connection, TwAuthToken& peer) {
    if (!connection)
        return false;
    TwProtoChannel* proto = connection->getProtoChannel();
    if (!proto || proto->isClient() || !proto->isAuthenticated())
        return false;
    peer = proto->getAuthToken();
    return true;
}

bool isSuperUser(const TwAuthToken& token) { return (token.getRoles() & TwAuthToken::ROLE_SUPER_USER) != 0; }

TwAuthToken superUserToken(const char16_t* agentName) {
    TwAuthToken token;
    token.setUserId(0);
    token.roles |= TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(agentName);
    return token;
}

}  // namespace twrelay
