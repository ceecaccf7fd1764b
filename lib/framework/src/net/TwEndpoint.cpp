#include "TwEndpoint.h"

TwString TwEndpoint::makeKey(const TwString& host, uint16_t port, bool ssl) {
    TwString key = host;
    key += u':';
    const std::string digits = std::to_string(port);
    key.append(digits.begin(), digits.end());
    if (ssl)
        key += u"/tls";
    return key;
}
