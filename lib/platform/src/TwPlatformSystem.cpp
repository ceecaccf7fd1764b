#include "TwPlatformSystem.h"

#include <sys/utsname.h>

#include <cerrno>

namespace TwPlatform {

int kernelRelease(std::string& release) {
    struct utsname names {};
    if (::uname(&names) != 0)
        return errno;
    release.assign(names.release);
    return 0;
}

int systemName(SystemName& name) {
    struct utsname names {};
    if (::uname(&names) != 0)
        return errno;
    name.sysname = names.sysname;
    name.nodename = names.nodename;
    name.release = names.release;
    name.version = names.version;
    name.machine = names.machine;
    return 0;
}

}  // namespace TwPlatform
