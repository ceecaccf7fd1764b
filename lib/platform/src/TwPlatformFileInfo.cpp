#include "TwPlatformFileInfo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TwPlatform {
namespace {

int64_t ticks(const struct statx_timestamp& t) { return fileTimeFromUnix(t.tv_sec, t.tv_nsec); }

int fill(int dirFd, const char* path, int flags, FileInfo& out) {
    struct statx sx {};
    if (::statx(dirFd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return errno ? errno : EIO;
    FileInfo info;
    info.attributes = attributesFromMode(sx.stx_mode);
    info.size = static_cast<int64_t>(sx.stx_size);
    info.allocationSize = static_cast<int64_t>(sx.stx_blocks) * 512;
    info.lastAccessTime = ticks(sx.stx_atime);
    info.lastWriteTime = ticks(sx.stx_mtime);
    info.changeTime = ticks(sx.stx_ctime);
    info.creationTime = (sx.stx_mask & STATX_BTIME) ? ticks(sx.stx_btime) : info.lastWriteTime;
    info.volumeId = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    info.fileId = static_cast<int64_t>(sx.stx_ino);
    info.linkCount = sx.stx_nlink;
    out = info;
    return 0;
}

}  // namespace

uint32_t attributesFromMode(uint32_t mode) {
    uint32_t a = 0;
    switch (mode & S_IFMT) {
    case S_IFDIR:
        a |= FILE_ATTR_DIRECTORY;
        break;
    case S_IFLNK:
        a |= FILE_ATTR_REPARSE_POINT;
        break;
    case S_IFREG:
        break;
    default:
        a |= FILE_ATTR_DEVICE;
        break;
    }
    if (!(mode & S_IWUSR) && (mode & S_IFMT) != S_IFLNK)
        a |= FILE_ATTR_READONLY;
    if (a == 0)
        a = FILE_ATTR_NORMAL;
    return a;
}

int statPath(const std::string& nativePath, FileInfo& out, bool followLinks) {
    if (nativePath.empty())
        return ENOENT;
    if (nativePath.find('\0') != std::string::npos)
        return EINVAL;
    return fill(AT_FDCWD, nativePath.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, out);
}

int statOpenFile(int fd, FileInfo& out) { return fill(fd, "", AT_EMPTY_PATH, out); }

int statEntry(int directoryFd, const char* name, FileInfo& out) {
    return fill(directoryFd, name, AT_SYMLINK_NOFOLLOW, out);
}

bool canOpen(const std::string& nativePath) {
    if (nativePath.empty() || nativePath.find('\0') != std::string::npos)
        return false;
    // O_PATH opens files and directories without asking for any access to them.
    const int fd = ::open(nativePath.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int64_t fileTimeFromUnix(int64_t seconds, uint32_t nanos) {
    return seconds * 10000000LL + nanos / 100 + kFileTimeUnixEpoch;
}

void fileTimeToUnix(int64_t fileTime, int64_t& seconds, int64_t& micros) {
    const int64_t t = fileTime - kFileTimeUnixEpoch;
    seconds = t / 10000000LL;
    int64_t rest = t % 10000000LL;
    if (rest < 0) {
        rest += 10000000LL;
        --seconds;
    }
    micros = rest / 10;
}

}  // namespace TwPlatform
