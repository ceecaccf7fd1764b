#include "TwPlatformNetwork.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace TwPlatform {

bool isNetworkAlive() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool alive = false;
    for (struct ifaddrs* p = list; p && !alive; p = p->ifa_next) {
        if (!p->ifa_addr || (p->ifa_flags & IFF_LOOPBACK))
            continue;
        const bool usable = (p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_RUNNING);
        const int family = p->ifa_addr->sa_family;
        alive = usable && (family == AF_INET || family == AF_INET6);
    }
    freeifaddrs(list);
    return alive;
}

}  // namespace TwPlatform
