#include "TwPlatformFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace TwPlatform {
namespace {

int errorOf(int rc) { return rc == 0 ? 0 : errno; }

FileStatus::Type typeOf(mode_t mode) {
    if (S_ISREG(mode))
        return FileStatus::FILE;
    if (S_ISDIR(mode))
        return FileStatus::DIRECTORY;
    if (S_ISLNK(mode))
        return FileStatus::SYMLINK;
    return FileStatus::OTHER;
}

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Flushes a directory's entries, so that a rename into it is on disk.
void syncDirectory(const std::string& dir) {
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0)
        ::fsync(d.fd);
}

// rename(2) that never replaces: atomic where the file system supports it, else checked first.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS)
        return err;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return errorOf(::rename(from.c_str(), to.c_str()));
}

int renameInto(const std::string& from, const std::string& to, bool replace) {
    return replace ? errorOf(::rename(from.c_str(), to.c_str())) : renameNoReplace(from, to);
}

int copyContents(int in, int out) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += w;
        }
    }
}

// Writes a copy of the regular file or link `source` under a fresh temporary name in the
// destination's directory and returns that name in `temp`.
int copyToTemporary(const std::string& source, const struct stat& st, const std::string& destination, std::string& temp) {
    temp = destination + ".twmove.XXXXXX";
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
        if (n < 0)
            return errno;
        if (static_cast<size_t>(n) >= target.size())
            return ENAMETOOLONG;
        const std::string link(target.data(), static_cast<size_t>(n));
        // A unique name for the link: reserve one with a file, then put the link in its place.
        Fd reserve;
        reserve.fd = ::mkostemp(&temp[0], O_CLOEXEC);
        if (reserve.fd < 0)
            return errno;
        ::unlink(temp.c_str());
        if (::symlink(link.c_str(), temp.c_str()) != 0)
            return errno;
        return 0;
    }
    Fd in;
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        return errno;
    Fd out;
    out.fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (out.fd < 0)
        return errno;
    int err = copyContents(in.fd, out.fd);
    if (err == 0)
        err = errorOf(::fchmod(out.fd, st.st_mode & 07777));
    if (err == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        err = errorOf(::futimens(out.fd, times));
    }
    if (err == 0)
        err = errorOf(::fsync(out.fd));
    if (err == 0) {
        err = errorOf(::close(out.fd));
        out.fd = -1;
    }
    if (err != 0)
        ::unlink(temp.c_str());
    return err;
}

int moveAcrossFileSystems(const std::string& source, const std::string& destination, bool replace) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return EXDEV;
    if (!replace) {
        struct stat dst {};
        if (::lstat(destination.c_str(), &dst) == 0)
            return EEXIST;
    }
    std::string temp;
    int err = copyToTemporary(source, st, destination, temp);
    if (err != 0)
        return err;
    err = renameInto(temp, destination, replace);
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    syncDirectory(parentOf(destination));
    // The copy is in place; should the source refuse to go, both stay and the caller hears why.
    return errorOf(::unlink(source.c_str()));
}

}  // namespace

int fileStatus(const std::string& path, FileStatus& status, bool followLinks) {
    status = FileStatus();
    struct stat st {};
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0)
        return errno;
    status.type = typeOf(st.st_mode);
    status.size = static_cast<uint64_t>(st.st_size);
    status.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    return 0;
}

int currentDirectory(std::string& path) {
    std::vector<char> buf(256);
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            path.assign(buf.data());
            return 0;
        }
        if (errno != ERANGE)
            return errno;
        buf.resize(buf.size() * 2);
    }
}

int makeDirectory(const std::string& path) { return errorOf(::mkdir(path.c_str(), 0777)); }

int removeDirectory(const std::string& path) { return errorOf(::rmdir(path.c_str())); }

int removeFile(const std::string& path) { return errorOf(::unlink(path.c_str())); }

int movePath(const std::string& source, const std::string& destination, bool replace) {
    const int err = renameInto(source, destination, replace);
    if (err != EXDEV)
        return err;
    return moveAcrossFileSystems(source, destination, replace);
}

int listDirectory(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return errno;
    int err = 0;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) {
            err = errno;
            break;
        }
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return err;
}

}  // namespace TwPlatform
