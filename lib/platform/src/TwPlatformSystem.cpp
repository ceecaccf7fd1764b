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

}  // namespace TwPlatform
