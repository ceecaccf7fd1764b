#include "TwPlatformDir.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "TwPlatformFileInfo.h"

namespace TwPlatform {
namespace {

// The kernel's record of one entry (getdents64).
struct RawEntry {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};
constexpr size_t kNameOffset = offsetof(RawEntry, name);

}  // namespace

DirectoryStream::~DirectoryStream() { close(); }

int DirectoryStream::open(const std::string& nativePath) {
    close();
    if (nativePath.empty())
        return ENOENT;
    if (nativePath.find('\0') != std::string::npos)
        return EINVAL;
    m_fd = ::open(nativePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return m_fd < 0 ? errno : 0;
}

long DirectoryStream::readBatch(void* buffer, size_t size, bool restart) {
    if (m_fd < 0)
        return -EBADF;
    if (restart && ::lseek(m_fd, 0, SEEK_SET) < 0)
        return -errno;
    const long n = ::syscall(SYS_getdents64, m_fd, buffer, size);
    return n < 0 ? -errno : n;
}

int DirectoryStream::close() {
    if (m_fd < 0)
        return 0;
    const int r = ::close(m_fd);
    m_fd = -1;
    return r == 0 ? 0 : errno;
}

bool DirectoryStream::entryAt(const void* buffer, size_t used, size_t offset, Entry& out) {
    if (offset + kNameOffset >= used)
        return false;
    const auto* base = static_cast<const char*>(buffer) + offset;
    unsigned short reclen;
    std::memcpy(&reclen, base + offsetof(RawEntry, reclen), sizeof reclen);
    if (reclen <= kNameOffset || offset + reclen > used)
        return false;
    out.name = base + kNameOffset;
    out.nameLength = ::strnlen(out.name, reclen - kNameOffset);
    out.nextOffset = reclen;
    out.type = static_cast<unsigned char>(base[offsetof(RawEntry, type)]);
    std::memcpy(&out.inode, base + offsetof(RawEntry, ino), sizeof out.inode);
    return true;
}

uint32_t attributesFromEntryType(unsigned char type) {
    switch (type) {
    case DT_DIR:
        return FILE_ATTR_DIRECTORY;
    case DT_LNK:
        return FILE_ATTR_REPARSE_POINT;
    case DT_REG:
    case DT_UNKNOWN:
        return FILE_ATTR_NORMAL;
    default:
        return FILE_ATTR_DEVICE;
    }
}

}  // namespace TwPlatform
