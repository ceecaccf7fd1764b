#pragma once
// The status of one file or directory, and the free functions on paths, system codes and times
// that the file utilities share.
//
// Paths are UTF-16 POSIX paths: "/" is the one separator ("\" is an ordinary character of a
// name) and the root "/" stands for a whole drive. Lengths count UTF-16 code units. Every
// function here keeps no state and may run on any thread.
#include <cstdint>
#include <iosfwd>

#include "TwPlatformFileInfo.h"
#include "TwString.h"

struct tm;
class TwAuditDump;

// ---- Paths ----

// The form of a path that the file system is given. Linux takes a path of any length as it
// is, so the path is left unchanged.
void toLongPath(TwString& path);
TwString makeLongPath(const TwString& path);
// True for the root "/", the one path that names a whole file system by its text alone.
bool isDriveSpec(const TwString& path);

// out = directory, "/" (unless the directory is empty, already ends with "/" or the name is
// empty), name.
void joinPath(const TwString& directory, const TwString& name, TwString& out);
// The part after the last "/"; the whole path when it has none.
void getFileName(const TwString& path, TwString& out);
// The part before the last "/" when that is not the last character ("/" for "/x"); false and
// out empty otherwise, so a path that ends with "/" has no parent.
bool getParentPath(const TwString& path, TwString& out);
// The file name's last "." and what follows; false and out empty without a dot.
bool getExtension(const TwString& path, TwString& out);
// The file name without its last "." and what follows.
void getStem(const TwString& path, TwString& out);
// Whether path lies in prefix (or is it): the prefix matches (code units exactly, or ignoring
// case) and ends at a separator of the path.
bool isPathPrefix(const TwString& path, const TwString& prefix, char16_t separator, bool caseSensitive);
// 0 equal, 1 a lies inside b, 2 b lies inside a, 3 neither.
int comparePaths(const TwString& a, const TwString& b, char16_t separator, bool caseSensitive);
// Whether the two paths have the same parent (compared exactly); names without "/" share one.
bool haveSameParent(const TwString& a, const TwString& b);
// The part of path after base (and the separator that follows it); base must be its prefix.
void getRelativePath(const TwString& path, const TwString& base, TwString& out);
// The part before the first "/" when that is not the last character.
bool getFirstComponent(const TwString& path, TwString& out);
// getFirstComponent followed by "/": "/a/b" gives "/".
bool getTopDirectory(const TwString& path, TwString& out);
// "file:///home/u/x" gives "/home/u/x"; any other text is returned unchanged.
TwString fileUrlToPath(const TwString& text);
// Whether the path has a parent that can be opened.
bool parentExists(const TwString& path);
// True for the root "/".
bool isRootPath(const TwString& path);
// Replaces everything after the last "/" of path with name.
void replaceFileName(const TwString& name, TwString& path);

// ---- System texts ----

// The system's text for an error number; empty when the system has none.
TwString systemErrorText(int code);
// systemErrorText of the calling thread's last error.
TwString lastErrorText();
// "Shell error <hex> maybe (<text>)" for the codes of a shell file operation, else the
// system's text.
TwString shellErrorText(int code);
// The names of the set attribute bits, joined by " | "; empty when none is named.
TwString fileAttributesToString(uint32_t flags);
// The same for the flags of a file system.
TwString volumeFlagsToString(uint32_t flags);

// ---- Times ----

// value in local time by the strftime format: seconds since 1970, or with withMillis
// milliseconds, written with ":" and three digits of milliseconds after it. 0 gives "".
void formatFileTime(TwString& out, int64_t value, const char* format, bool withMillis);
// A broken-down time by the strftime format (at most 63 bytes); none gives "".
TwString formatTm(const struct tm* time, const char* format);
// The current time written by formatFileTime.
void currentTimeText(TwString& out, const char* format, bool withMillis);

// ---- File status ----

class TwFileStat {
public:
    enum Kind { KIND_EMPTY = 0, KIND_STAT = 1, KIND_ENTRY = 2 };

    TwFileStat() = default;

    // Reads the status of a path (links followed). 0 on success; otherwise the errno value,
    // where a device or network file system that has gone away gives 6 (ENXIO), and the
    // object keeps its kind.
    int stat(const TwString& path);
    // Takes the status of a directory entry.
    void setFromDirectoryEntry(const TwPlatform::FileInfo& entry);

    int getKind() const { return m_kind; }
    // Attribute bits (TwPlatformFileInfo.h); 0 when empty.
    uint32_t getAttributes() const { return m_kind == KIND_EMPTY ? 0 : m_info.attributes; }
    // Bytes; -1 when empty.
    int64_t getSize() const { return m_kind == KIND_EMPTY ? -1 : m_info.size; }
    // 100-nanosecond ticks since 1601-01-01 UTC; 0 when empty.
    int64_t getCreationTime() const { return m_kind == KIND_EMPTY ? 0 : m_info.creationTime; }
    int64_t getLastWriteTime() const { return m_kind == KIND_EMPTY ? 0 : m_info.lastWriteTime; }
    // The file's id on its file system; -1 when empty.
    int64_t getFileId() const { return m_kind == KIND_EMPTY ? -1 : m_info.fileId; }
    bool isDirectory() const { return (getAttributes() & TwPlatform::FILE_ATTR_DIRECTORY) != 0; }

    // Writes the attributes "created", "modified", "size", "ino" and "attr" into the element
    // open in the dump.
    void audit(TwAuditDump& dump) const;

private:
    int m_kind = KIND_EMPTY;
    TwPlatform::FileInfo m_info;
};

// "size: <size>; attr: <attribute names>".
std::ostream& operator<<(std::ostream& os, const TwFileStat& stat);

// Seconds since 1970 of a time in ticks since 1601 (0 stays 0).
int64_t fileTimeToSeconds(int64_t fileTime);
