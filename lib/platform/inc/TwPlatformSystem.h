#pragma once
// Facts about the running operating system.
#include <string>

namespace TwPlatform {

// The running kernel's release text as uname gives it (for example "6.1.0-18-amd64").
// Returns 0 or the errno value of the failure.
int kernelRelease(std::string& release);

// The system's description as uname gives it.
struct SystemName {
    std::string sysname;
    std::string nodename;
    std::string release;
    std::string version;
    std::string machine;
};
// Returns 0 or the errno value of the failure.
int systemName(SystemName& name);

}  // namespace TwPlatform
