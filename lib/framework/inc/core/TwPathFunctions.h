#pragma once
// Free functions on file-system paths held as TwString.
//
// Paths are POSIX paths: "/" separates names and a path is absolute when it begins with "/";
// a backslash is an ordinary character of a name. They reach the system as UTF-8. Results that
// are error numbers are errno values, 0 meaning success; nothing here throws on a file-system
// error. A path holding a NUL character names nothing on disk: it is refused with EINVAL (or
// false) rather than cut short at the NUL.
#include <atomic>
#include <cstdint>
#include <string>
#include "TwString.h"

// How often removeFile, makeDirectory and removeDirectory retry a failed call (1 ms apart)
// before they give up, for a file that another process holds for a moment. Default 5.
extern std::atomic<int> removeFileRetryLimit;
extern std::atomic<int> makeDirectoryRetryLimit;
extern std::atomic<int> removeDirectoryRetryLimit;

// True when the path begins with "/".
bool isAbsolutePath(const TwString& path);
// The process's current directory; empty when the system cannot tell it.
TwString currentDirectory();
// The directory and the name with one "/" between them (none added when the directory ends
// with one). The directory must not be empty.
TwString joinPath(const TwString& directory, const TwString& name);
// The path itself when absolute, else joined to the current directory.
TwString absolutePath(const TwString& path);
// Removes one final "/".
void stripTrailingSeparator(TwString& path);

// False for an empty path or one that starts with NUL; true for "." and ".."; otherwise true
// when the path names an object, following symbolic links.
bool exists(const TwString& path);
// True when the path names a directory (or a link to one).
bool isDirectory(const TwString& path);
// Last modification in whole seconds since 1970-01-01 UTC; 0 when it cannot be read.
int64_t lastWriteTime(const TwString& path);

// 0 when something is already there; otherwise creates the one directory (not its parents).
int makeDirectory(const TwString& path);
// 0 when nothing is there; otherwise removes the empty directory.
int removeDirectory(const TwString& path);
// 0 for an empty path or when nothing is there; otherwise removes the file (a symbolic link is
// removed itself, never what it points to).
int removeFile(const TwString& path);
// Removes everything inside the directory, but not the directory itself. Symbolic links inside
// are removed as links and never followed. A failure does not stop the walk: the result is the
// error of the last entry that could not be removed, 0 when all went.
int removeTree(const TwString& directory);
// Moves a file or directory. Without replace, EEXIST when the destination exists (nothing is
// moved). Across file systems a file is copied, flushed to disk and its source removed.
int movePath(const TwString& source, const TwString& destination, bool replace);

// The text in the process's 8-bit code page; characters it cannot hold become '?'.
std::string toNarrow(const TwString& text);
