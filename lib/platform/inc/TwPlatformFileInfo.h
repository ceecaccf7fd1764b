#pragma once
// The status of a file or directory in the form the engine reads it: attribute bits, sizes,
// times in 100-nanosecond ticks since 1601-01-01 UTC and a 64-bit file id.
//
// Attribute bits keep the engine's numbering. From the POSIX status: DIRECTORY for a directory,
// REPARSE_POINT for a symbolic link (read without following it, so a link to a directory is no
// directory and a walk never enters it), DEVICE for devices, pipes and sockets, READONLY when
// the owner may not write, NORMAL for a regular file with none of these.
#include <cstddef>
#include <cstdint>
#include <string>

namespace TwPlatform {

enum : uint32_t {
    FILE_ATTR_READONLY = 0x1,
    FILE_ATTR_HIDDEN = 0x2,
    FILE_ATTR_SYSTEM = 0x4,
    FILE_ATTR_DIRECTORY = 0x10,
    FILE_ATTR_ARCHIVE = 0x20,
    FILE_ATTR_DEVICE = 0x40,
    FILE_ATTR_NORMAL = 0x80,
    FILE_ATTR_TEMPORARY = 0x100,
    FILE_ATTR_SPARSE_FILE = 0x200,
    FILE_ATTR_REPARSE_POINT = 0x400,
    FILE_ATTR_COMPRESSED = 0x800,
    FILE_ATTR_OFFLINE = 0x1000,
    FILE_ATTR_NOT_CONTENT_INDEXED = 0x2000,
    FILE_ATTR_ENCRYPTED = 0x4000,
};

// Ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

struct FileInfo {
    uint32_t attributes = 0;
    int64_t size = 0;            // bytes
    int64_t allocationSize = 0;  // bytes held on disk
    int64_t creationTime = 0;    // birth time where the file system keeps it, else the last write
    int64_t lastAccessTime = 0;
    int64_t lastWriteTime = 0;
    int64_t changeTime = 0;
    uint64_t volumeId = 0;  // the device number of the file system
    int64_t fileId = 0;     // the inode number
    uint32_t linkCount = 0;
};

// The status of a path, following symbolic links unless told not to (then a link reports
// itself). 0 or the errno value (EINVAL for a path that holds a NUL, which names nothing).
int statPath(const std::string& nativePath, FileInfo& out, bool followLinks = true);
// The status of an open file.
int statOpenFile(int fd, FileInfo& out);
// The status of an entry of an open directory, not following a link. 0 or the errno value.
int statEntry(int directoryFd, const char* name, FileInfo& out);

// Attribute bits of a POSIX st_mode.
uint32_t attributesFromMode(uint32_t mode);

// Whether the path can be opened at all (files and directories alike), following links.
bool canOpen(const std::string& nativePath);

// Conversions of a time in 100-nanosecond ticks since 1601 to and from 1970-based values.
int64_t fileTimeFromUnix(int64_t seconds, uint32_t nanos);
// Whole seconds since 1970, rounded towards minus infinity, and the microseconds within.
void fileTimeToUnix(int64_t fileTime, int64_t& seconds, int64_t& micros);

}  // namespace TwPlatform
