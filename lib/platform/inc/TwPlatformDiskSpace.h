#pragma once
// Disk space: the bytes free for this process on the file system that holds a path, and the
// bytes of the files below a directory.
#include <cstdint>
#include <functional>
#include <string>

namespace TwPlatform {

// The bytes an unprivileged process may still write on the file system holding the path
// (statvfs: available blocks times the fragment size); 0 when the system call fails.
int64_t getFreeDiskSpace(const std::string& nativePath);

// Replaces the system call of getFreeDiskSpace (tests give a drive of a chosen size); an empty
// function restores it.
void setFreeDiskSpaceSource(std::function<int64_t(const std::string&)> source);

// The sum of the sizes of every regular file below the directory, walking its subdirectories
// breadth-first. Links are counted as themselves and never followed. -3 for an empty path, -4
// when the path or a directory below it cannot be read.
int64_t getDirectorySize(const std::string& nativePath);

}  // namespace TwPlatform
