#include "TwFileStat.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <unicode/uchar.h>

#include "TwLog.h"
#include "TwPlatformCodePage.h"
#include "TwPlatformError.h"
#include "TwSystemPath.h"
#include "TwPlatformTime.h"

TW_LOG_CATEGORY(s_log, "framework.stat");

namespace {

constexpr char16_t kSep = u'/';

bool sameUnitsIgnoringCase(const char16_t* a, const char16_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i] && u_tolower(a[i]) != u_tolower(b[i]))
            return false;
    return true;
}

struct NamedBit {
    uint32_t bit;
    const char16_t* name;
};

TwString bitsToString(uint32_t flags, const NamedBit* table, size_t count) {
    TwString out;
    for (size_t i = 0; i < count; ++i)
        if (flags & table[i].bit) {
            out += table[i].name;
            out += u" | ";
        }
    if (out.size() > 3)
        out.resize(out.size() - 3);
    return out;
}

const NamedBit kAttributeNames[] = {
    {0x1, u"READONLY"},      {0x2, u"HIDDEN"},         {0x4, u"SYSTEM"},
    {0x10, u"DIRECTORY"},    {0x20, u"ARCHIVE"},       {0x40, u"DEVICE"},
    {0x80, u"NORMAL"},       {0x100, u"TEMPORARY"},    {0x200, u"SPARSE_FILE"},
    {0x400, u"REPARSE_POINT"}, {0x800, u"COMPRESSED"}, {0x1000, u"OFFLINE"},
    {0x2000, u"NOT_CONTENT_INDEXED"}, {0x4000, u"ENCRYPTED"},
};

const NamedBit kVolumeFlagNames[] = {
    {0x1, u"CASE_SENSITIVE_SEARCH"},    {0x2, u"CASE_PRESERVED_NAMES"},
    {0x4, u"UNICODE_ON_DISK"},          {0x8, u"PERSISTENT_ACLS"},
    {0x10, u"FILE_COMPRESSION"},        {0x20, u"VOLUME_QUOTAS"},
    {0x40, u"SUPPORTS_SPARSE_FILES"},   {0x80, u"SUPPORTS_REPARSE_POINTS"},
    {0x100, u"SUPPORTS_REMOTE_STORAGE"}, {0x8000, u"VOLUME_IS_COMPRESSED"},
    {0x10000, u"SUPPORTS_OBJECT_IDS"},  {0x20000, u"SUPPORTS_ENCRYPTION"},
    {0x40000, u"NAMED_STREAMS"},        {0x80000, u"READ_ONLY_VOLUME"},
    {0x100000, u"SEQUENTIAL_WRITE_ONCE"}, {0x200000, u"SUPPORTS_TRANSACTIONS"},
};

struct ShellText {
    int code;
    const char16_t* text;
};

const ShellText kShellTexts[] = {
    {0, u"Success."},
    {113, u"DE_SAMEFILE: The source and destination files are the same file."},
    {114, u"DE_MANYSRC1DEST: Multiple file paths were specified in the source buffer, but only one destination file path."},
    {115, u"DE_DIFFDIR: Rename operation was specified but the destination path is a different directory. Use the move operation instead."},
    {116, u"DE_ROOTDIR: The source is a root directory, which cannot be moved or renamed."},
    {117, u"DE_OPCANCELLED: The operation was cancelled by the user, or silently cancelled if the appropriate flags were supplied to SHFileOperation."},
    {118, u"DE_DESTSUBTREE: The destination is a subtree of the source."},
    {120, u"DE_ACCESSDENIEDSRC: Security settings denied access to the source."},
    {121, u"DE_PATHTOODEEP: The source or destination path exceeded or would exceed MAX_PATH."},
    {122, u"DE_MANYDEST: The operation involved multiple destination paths, which can fail in the case of a move operation."},
    {124, u"DE_INVALIDFILES: The path in the source or destination or both was invalid."},
    {125, u"DE_DESTSAMETREE: The source and destination have the same parent folder."},
    {126, u"DE_FLDDESTISFILE: The destination path is an existing file."},
    {128, u"DE_FILEDESTISFLD: The destination path is an existing folder."},
    {129, u"DE_FILENAMETOOLONG: The name of the file exceeds MAX_PATH."},
    {130, u"DE_DEST_IS_CDROM: The destination is a read-only CD-ROM, possibly unformatted."},
    {131, u"DE_DEST_IS_DVD: The destination is a read-only DVD, possibly unformatted."},
    {132, u"DE_DEST_IS_CDRECORD: The destination is a writable CD-ROM, possibly unformatted."},
    {133, u"DE_FILE_TOO_LARGE: The file involved in the operation is too large for the destination media or file system."},
    {134, u"DE_SRC_IS_CDROM: The source is a read-only CD-ROM, possibly unformatted."},
    {135, u"DE_SRC_IS_DVD: The source is a read-only DVD, possibly unformatted."},
    {136, u"DE_SRC_IS_CDRECORD: The source is a writable CD-ROM, possibly unformatted."},
    {183, u"DE_ERROR_MAX: MAX_PATH was exceeded during the operation."},
    {1026, u"An unknown error occurred. This is typically due to an invalid path in the source or destination. This error does not occur on Windows Vista and later."},
    {65536, u"ERRORONDEST: An unspecified error occurred on the destination."},
    {65652, u"DE_ROOTDIR | ERRORONDEST: Destination is a root directory and cannot be renamed."},
};

}  // namespace

// ---- Paths ----

void toLongPath(TwString&) {}

TwString makeLongPath(const TwString& path) {
    TwString p = path;
    toLongPath(p);
    return p;
}

bool isDriveSpec(const TwString& path) { return path.size() == 1 && path[0] == kSep; }

void joinPath(const TwString& directory, const TwString& name, TwString& out) {
    TwString r = directory;
    if (!directory.empty() && directory.back() != kSep && !name.empty())
        r += kSep;
    r += name;
    out.swap(r);
}

void getFileName(const TwString& path, TwString& out) {
    const size_t pos = path.rfind(kSep);
    out = pos == TwString::npos ? path : path.substr(pos + 1);
}

bool getParentPath(const TwString& path, TwString& out) {
    const size_t pos = path.rfind(kSep);
    if (pos == TwString::npos || pos + 1 == path.size()) {
        out.clear();
        return false;
    }
    // On Linux the parent of a name at the root is the root itself.
    out = pos == 0 ? TwString(1, kSep) : path.substr(0, pos);
    return true;
}

bool getExtension(const TwString& path, TwString& out) {
    TwString name;
    getFileName(path, name);
    const size_t dot = name.rfind(u'.');
    if (dot == TwString::npos) {
        out.clear();
        return false;
    }
    out = name.substr(dot);
    return true;
}

void getStem(const TwString& path, TwString& out) {
    TwString name;
    getFileName(path, name);
    const size_t dot = name.rfind(u'.');
    if (dot != TwString::npos)
        name.resize(dot);
    out.swap(name);
}

bool isPathPrefix(const TwString& path, const TwString& prefix, char16_t separator, bool caseSensitive) {
    const size_t n = prefix.size();
    if (path.size() < n)
        return false;
    const bool same = caseSensitive ? path.compare(0, n, prefix) == 0
                                    : sameUnitsIgnoringCase(path.data(), prefix.data(), n);
    if (!same)
        return false;
    return path.size() == n || n == 0 || path[n] == separator || prefix[n - 1] == separator;
}

int comparePaths(const TwString& a, const TwString& b, char16_t separator, bool caseSensitive) {
    if (isPathPrefix(a, b, separator, caseSensitive))
        return a.size() == b.size() ? 0 : 1;
    if (isPathPrefix(b, a, separator, caseSensitive))
        return 2;
    return 3;
}

bool haveSameParent(const TwString& a, const TwString& b) {
    const size_t pa = a.rfind(kSep);
    const size_t pb = b.rfind(kSep);
    if (pa == TwString::npos && pb == TwString::npos)
        return true;
    if (pa == TwString::npos || pb == TwString::npos)
        return false;
    // A name right below the root has the root as its parent.
    const size_t la = pa == 0 ? 1 : pa;
    const size_t lb = pb == 0 ? 1 : pb;
    return la == lb && a.compare(0, la, b, 0, lb) == 0;
}

void getRelativePath(const TwString& path, const TwString& base, TwString& out) {
    if (base.empty()) {
        out = path;
        return;
    }
    size_t skip = base.size();
    if (skip <= path.size() && path[skip - 1] != kSep)
        ++skip;
    out = skip < path.size() ? path.substr(skip) : TwString();
}

bool getFirstComponent(const TwString& path, TwString& out) {
    const size_t pos = path.find(kSep);
    if (pos == TwString::npos || pos + 1 == path.size()) {
        out.clear();
        return false;
    }
    out = path.substr(0, pos);
    return true;
}

bool getTopDirectory(const TwString& path, TwString& out) {
    if (!getFirstComponent(path, out))
        return false;
    out += kSep;
    return true;
}

TwString fileUrlToPath(const TwString& text) {
    static const TwString kPrefix = u"file:///";
    if (text.compare(0, kPrefix.size(), kPrefix) != 0)
        return text;
    // The third "/" is the root of the path.
    return text.substr(kPrefix.size() - 1);
}

bool parentExists(const TwString& path) {
    TwString parent;
    if (!getParentPath(path, parent))
        return false;
    std::string p;
    return toSystemPath(parent, p) && TwPlatform::canOpen(p);
}

bool isRootPath(const TwString& path) { return isDriveSpec(path); }

void replaceFileName(const TwString& name, TwString& path) {
    const size_t pos = path.rfind(kSep);
    if (pos == TwString::npos)
        path = name;
    else
        path = path.substr(0, pos + 1) + name;
}

// ---- System texts ----

TwString systemErrorText(int code) {
    const std::string text = TwPlatform::errorText(code);
    if (text.compare(0, 13, "Unknown error") == 0)
        return TwString();
    return fromUtf8(text);
}

TwString lastErrorText() { return systemErrorText(TwPlatform::lastError()); }

TwString shellErrorText(int code) {
    for (const auto& s : kShellTexts)
        if (s.code == code) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
            return u"Shell error " + fromUtf8(hex) + u" maybe (" + s.text + u")";
        }
    return systemErrorText(code);
}

TwString fileAttributesToString(uint32_t flags) {
    return bitsToString(flags, kAttributeNames, sizeof kAttributeNames / sizeof kAttributeNames[0]);
}

TwString volumeFlagsToString(uint32_t flags) {
    return bitsToString(flags, kVolumeFlagNames, sizeof kVolumeFlagNames / sizeof kVolumeFlagNames[0]);
}

// ---- Times ----

TwString formatTm(const struct tm* time, const char* format) {
    if (!time || !format)
        return TwString();
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, format, time);
    return TwPlatform::fromCodePage(std::string(buf, n));
}

void formatFileTime(TwString& out, int64_t value, const char* format, bool withMillis) {
    out.clear();
    if (value == 0)
        return;
    int64_t seconds = withMillis ? value / 1000 : value;
    int64_t millis = withMillis ? value % 1000 : 0;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (!::localtime_r(&t, &local))
        return;
    out = formatTm(&local, format);
    if (withMillis) {
        char ms[8];
        std::snprintf(ms, sizeof ms, ":%03d", static_cast<int>(millis));
        out += fromUtf8(ms);
    }
}

void currentTimeText(TwString& out, const char* format, bool withMillis) {
    const uint64_t micros = TwPlatform::systemTimeMicros();
    const int64_t seconds = static_cast<int64_t>(micros / 1000000u);
    const int64_t value = withMillis ? seconds * 1000 + static_cast<int64_t>(micros % 1000000u) / 1000 : seconds;
    formatFileTime(out, value, format, withMillis);
}

int64_t fileTimeToSeconds(int64_t fileTime) {
    if (fileTime == 0)
        return 0;
    int64_t seconds, micros;
    TwPlatform::fileTimeToUnix(fileTime, seconds, micros);
    return seconds;
}

// ---- File status ----

int TwFileStat::stat(const TwString& path) {
    const TwString p = makeLongPath(path);
    TwPlatform::setLastError(0);
    TwPlatform::FileInfo info;
    std::string native;
    int status = toSystemPath(p, native) ? TwPlatform::statPath(native, info) : EINVAL;
    if (status == 0) {
        m_info = info;
        m_kind = KIND_STAT;
        return 0;
    }
    TW_LOG_DEBUG2(s_log, "failed CreateFile \"" << p << "\" with error " << status << ": " << systemErrorText(status));
    // A device, or a network or user-space file system, that has gone away: the caller reads 6
    // as a drive that is not mounted.
    if (status == ENODEV || status == ESTALE || status == ENOTCONN) {
        TW_LOG_DEBUG2(s_log, "Error code changed from ERROR_DEV_NOT_EXIST to ENXIO.");
        status = ENXIO;
    }
    TwPlatform::setLastError(status);
    return status;
}

void TwFileStat::setFromDirectoryEntry(const TwPlatform::FileInfo& entry) {
    m_info = entry;
    m_kind = KIND_ENTRY;
}

std::ostream& operator<<(std::ostream& os, const TwFileStat& stat) {
    return os << "size: " << stat.getSize() << "; attr: " << fileAttributesToString(stat.getAttributes());
}
