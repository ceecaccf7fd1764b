#pragma once
// File-system calls of the platform layer. Paths are UTF-8 POSIX paths; every call that can
// fail returns 0 or the errno value of the failure and never throws.
#include <cstdint>
#include <string>
#include <vector>

namespace TwPlatform {

struct FileStatus {
    enum Type { NONE, FILE, DIRECTORY, SYMLINK, OTHER };
    Type type = NONE;
    uint64_t size = 0;
    // Last modification, in whole seconds since 1970-01-01 UTC.
    int64_t modifiedSeconds = 0;
};

// Reads the status of the object at the path. With followLinks a symbolic link reports what it
// points to (and ENOENT when that is missing); without it the link itself (type SYMLINK).
int fileStatus(const std::string& path, FileStatus& status, bool followLinks = true);

// The process's current directory.
int currentDirectory(std::string& path);

// Creates one directory (not its parents), with the permissions the umask leaves.
int makeDirectory(const std::string& path);
// Removes an empty directory.
int removeDirectory(const std::string& path);
// Removes a file or a symbolic link (never what the link points to).
int removeFile(const std::string& path);

// Moves a file, link or directory. Without replace an existing destination gives EEXIST and is
// left alone. Across file systems a regular file or link is copied (contents, permissions and
// modification time, flushed to disk) and its source removed; a directory gives EXDEV.
int movePath(const std::string& source, const std::string& destination, bool replace);

// Appends the name of every entry of the directory, "." and ".." included, in the order the
// file system gives them. Names are the bytes on disk.
int listDirectory(const std::string& path, std::vector<std::string>& names);

}  // namespace TwPlatform
