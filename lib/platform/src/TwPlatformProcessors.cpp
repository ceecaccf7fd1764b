#include "TwPlatformProcessors.h"

#include <unistd.h>

namespace TwPlatform {

int onlineProcessorCount() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace TwPlatform
