#include "TwPlatformDiskSpace.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

namespace TwPlatform {

namespace {

std::mutex& sourceLock() {
    static std::mutex lock;
    return lock;
}

std::function<int64_t(const std::string&)>& source() {
    static std::function<int64_t(const std::string&)> function;
    return function;
}

int64_t systemFreeSpace(const std::string& nativePath) {
    struct statvfs info;
    if (::statvfs(nativePath.c_str(), &info) != 0)
        return 0;
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

}  // namespace

int64_t getFreeDiskSpace(const std::string& nativePath) {
    std::function<int64_t(const std::string&)> replacement;
    {
        std::lock_guard<std::mutex> g(sourceLock());
        replacement = source();
    }
    return replacement ? replacement(nativePath) : systemFreeSpace(nativePath);
}

void setFreeDiskSpaceSource(std::function<int64_t(const std::string&)> replacement) {
    std::lock_guard<std::mutex> g(sourceLock());
    source() = std::move(replacement);
}

int64_t getDirectorySize(const std::string& nativePath) {
    if (nativePath.empty())
        return -3;
    int64_t total = 0;
    std::deque<std::string> pending{nativePath};
    while (!pending.empty()) {
        const std::string directory = pending.front();
        pending.pop_front();
        DIR* stream = ::opendir(directory.c_str());
        if (!stream)
            return -4;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (!entry) {
                const bool failed = errno != 0;
                ::closedir(stream);
                if (failed)
                    return -4;
                break;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            const std::string child = directory + "/" + entry->d_name;
            struct stat status;
            if (::lstat(child.c_str(), &status) != 0) {
                ::closedir(stream);
                return -4;
            }
            if (S_ISDIR(status.st_mode))
                pending.push_back(child);
            else if (S_ISREG(status.st_mode))
                total += static_cast<int64_t>(status.st_size);
        }
    }
    return total;
}

}  // namespace TwPlatform
