#include "TwPlatformFileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace TwPlatform {

namespace {

int toOsFlags(int flags) {
    int os = O_CLOEXEC;
    if (flags & FileHandle::OPEN_READ_WRITE)
        os |= O_RDWR;
    else if (flags & FileHandle::OPEN_WRITE_ONLY)
        os |= O_WRONLY;
    else
        os |= O_RDONLY;
    if (flags & FileHandle::OPEN_APPEND)
        os |= O_APPEND;
    if (flags & FileHandle::OPEN_CREATE)
        os |= O_CREAT;
    if (flags & FileHandle::OPEN_TRUNCATE)
        os |= O_TRUNC;
    if (flags & FileHandle::OPEN_EXCLUSIVE)
        os |= O_EXCL;
    return os;
}

}  // namespace

FileHandle::~FileHandle() { close(); }

int FileHandle::open(const std::string& path, int flags) {
    close();
    m_path = path;
    int fd;
    do {
        fd = ::open(path.c_str(), toOsFlags(flags), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    m_fd = fd;
    return 0;
}

void FileHandle::close() {
    if (m_fd >= 0) {
        // Linux releases the descriptor even when close reports EINTR: never retry.
        ::close(m_fd);
        m_fd = -1;
    }
}

int FileHandle::write(const void* data, size_t length) {
    if (m_fd < 0)
        return EBADF;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(m_fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

long FileHandle::read(void* data, size_t length) {
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        n = ::read(m_fd, data, length);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

int64_t FileHandle::seekToEnd() {
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int64_t>(::lseek(m_fd, 0, SEEK_END));
}

int FileHandle::sync() {
    if (m_fd < 0)
        return EBADF;
    return ::fsync(m_fd) == 0 ? 0 : errno;
}

int FileHandle::truncate(int64_t length) {
    if (m_fd < 0)
        return EBADF;
    int r;
    do {
        r = ::ftruncate(m_fd, static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

}  // namespace TwPlatform
