#include "TwFileOp.h"

#include <cerrno>

#include "TwDirectoryReader.h"
#include "TwFileStat.h"
#include "TwLog.h"
#include "TwPathFunctions.h"
#include "TwPlatformError.h"
#include "TwPlatformFile.h"
#include "TwPlatformFileInfo.h"
#include "TwSystemPath.h"

TW_LOG_CATEGORY(s_log, "framework.fileop");

namespace {

// Callers have refused paths that hold a NUL.
std::string native(const TwString& path) { return toSystemUtf8(path); }

bool isDirectoryEntry(uint32_t attributes) {
    return (attributes & TwPlatform::FILE_ATTR_DIRECTORY) && !(attributes & TwPlatform::FILE_ATTR_REPARSE_POINT);
}

// The file system that holds the path, or that would hold it: the device of the path itself
// (a link not followed) or of its nearest existing ancestor.
bool fileSystemOf(const TwString& path, uint64_t& volume) {
    TwString p = absolutePath(path);
    for (;;) {
        TwPlatform::FileInfo info;
        if (TwPlatform::statPath(native(p), info, false) == 0) {
            volume = info.volumeId;
            return true;
        }
        TwString parent;
        if (!getParentPath(p, parent) || parent == p)
            return false;
        p.swap(parent);
    }
}

bool sameFile(const TwFileIo& a, const TwFileIo& b) {
    TwPlatform::FileInfo x, y;
    return TwPlatform::statOpenFile(a.get(), x) == 0 && TwPlatform::statOpenFile(b.get(), y) == 0 &&
           x.volumeId == y.volumeId && x.fileId == y.fileId;
}

bool holdsNul(const TwString& a, const TwString& b) {
    return a.find(u'\0') != TwString::npos || b.find(u'\0') != TwString::npos;
}

bool onSameFileSystem(const TwString& source, const TwString& destination) {
    uint64_t a = 0, b = 0;
    if (!fileSystemOf(source, a) || !fileSystemOf(destination, b))
        return true;  // the move itself reports what is missing
    return a == b;
}

int moveOnce(const TwString& source, const TwString& destination, bool replaceExisting) {
    if (holdsNul(source, destination))
        return EINVAL;
    return TwPlatform::movePath(native(makeLongPath(source)), native(makeLongPath(destination)), replaceExisting);
}

}  // namespace

int TwFileOp::copy(const TwString& source, const TwString& destination, bool overwrite, bool createParent) {
    if (!overwrite) {
        TwFileStat st;
        if (st.stat(destination) == 0) {
            TW_LOG_ERROR(s_log, "copy from \"" << source << "\" to \"" << destination << "\" failed: dest exists " << st);
            return EEXIST;
        }
    }
    TwString parent;
    if (createParent && getParentPath(destination, parent)) {
        const int r = mkdir(parent, true);
        if (r != 0 && r != EEXIST) {
            TW_LOG_ERROR(s_log, "copy from \"" << source << "\" to \"" << destination << "\" failed in mkdir with error "
                                               << r << ": " << TwPlatform::errorText(r));
            return r;
        }
    }
    TwFileIo in;
    int r = open(source, in, READ_ONLY);
    if (r != 0) {
        TW_LOG_ERROR(s_log, "copy from \"" << source << "\" to \"" << destination << "\" failed in open src with error "
                                           << r << ": " << TwPlatform::errorText(r));
        return r;
    }
    TwFileIo out;
    // Opened without truncation: the old content is cut only once it is known not to be the
    // source itself, which would otherwise be lost.
    r = open(destination, out, WRITE_ONLY | CREATE);
    if (r == 0 && sameFile(in, out))
        r = EINVAL;
    if (r == 0)
        r = out.truncate(0);
    if (r != 0) {
        in.close();
        out.close();
        TW_LOG_ERROR(s_log, "copy from \"" << source << "\" to \"" << destination << "\" failed in open dst with error "
                                           << r << ": " << TwPlatform::errorText(r));
        return r;
    }
    char buf[4096];
    long count;
    for (;;) {
        count = in.read(buf, sizeof buf);
        if (count <= 0)
            break;
        const int w = out.write(buf, static_cast<size_t>(count));
        if (w != 0) {
            in.close();
            out.close();
            TW_LOG_ERROR(s_log, "copy from \"" << source << "\" to \"" << destination << "\" failed in send: sent 0 of "
                                               << count << " with error " << w << ": " << TwPlatform::errorText(w));
            return w;
        }
    }
    const int e = count < 0 ? TwPlatform::lastError() : 0;
    in.close();
    out.close();
    if (count < 0) {
        TW_LOG_ERROR(s_log, "copy from \"" << source << "\" to \"" << destination << "\" failed in recv: read " << count
                                           << " with error " << e << ": " << TwPlatform::errorText(e));
        return e;
    }
    return 0;
}

int TwFileOp::mkdir(const TwString& path, bool recursive) {
    if (isDriveSpec(path)) {
        TwFileStat st;
        if (st.stat(path) == 0)
            return EEXIST;
        TW_LOG_ERROR(s_log, "mkdir \"" << path << "\" failed on missing drive");
        return ENOENT;
    }
    const TwString p = makeLongPath(path);
    if (p.find(u'\0') != TwString::npos) {
        TW_LOG_ERROR(s_log, "mkdir \"" << p << "\" failed with error " << EINVAL << ": " << systemErrorText(EINVAL));
        return EINVAL;
    }
    int e = TwPlatform::makeDirectory(native(p));
    if (e == 0)
        return 0;
    if (e == ENOENT && recursive) {
        TwString parent;
        if (!getParentPath(path, parent))
            return ENOENT;
        const int r = mkdir(parent, true);
        if (r != 0 && r != EEXIST)
            return r;
        e = TwPlatform::makeDirectory(native(p));
        if (e == 0)
            return 0;
    }
    if (e == EEXIST)
        return EEXIST;
    TW_LOG_ERROR(s_log, "mkdir \"" << p << "\" failed with error " << e << ": " << systemErrorText(e));
    return e;
}

int TwFileOp::move(const TwString& source, const TwString& destination, bool replaceExisting, bool createParent) {
    if (holdsNul(source, destination))
        return windowsMove(source, destination, replaceExisting);
    if (source.empty() || destination.empty() || !onSameFileSystem(source, destination))
        return windowsMoveBetweenDrives(source, destination, replaceExisting);
    TwString parent;
    if (createParent && getParentPath(destination, parent)) {
        const int r = mkdir(parent, true);
        if (r != 0 && r != EEXIST) {
            TW_LOG_ERROR(s_log, "move from \"" << source << "\" to \"" << destination << "\" failed in mkdir with error "
                                               << r << ": " << TwPlatform::errorText(r));
            return r;
        }
    }
    const int r = moveOnce(source, destination, replaceExisting);
    // Two mounts of one file system: a rename cannot cross them, a copy can.
    if (r == EXDEV)
        return windowsMoveBetweenDrives(source, destination, replaceExisting);
    if (r != 0)
        TW_LOG_ERROR(s_log, "windowsMove src=\"" << source << "\" dst=\"" << destination << "\" failed with error " << r
                                                 << ": " << systemErrorText(r));
    return r;
}

int TwFileOp::windowsMove(const TwString& source, const TwString& destination, bool replaceExisting) {
    const int r = moveOnce(source, destination, replaceExisting);
    if (r != 0)
        TW_LOG_ERROR(s_log, "windowsMove src=\"" << source << "\" dst=\"" << destination << "\" failed with error " << r
                                                 << ": " << systemErrorText(r));
    return r;
}

int TwFileOp::windowsMoveBetweenDrives(const TwString& source, const TwString& destination, bool replaceExisting) {
    if (holdsNul(source, destination))
        return windowsMove(source, destination, replaceExisting);
    TwString s = absolutePath(source);
    toLongPath(s);
    if (s.size() > 1)
        stripTrailingSeparator(s);
    TwString d = absolutePath(destination);
    toLongPath(d);
    if (d.size() > 1)
        stripTrailingSeparator(d);
    TwString parent;
    if (!getParentPath(d, parent)) {
        TW_LOG_ERROR(s_log, "windowsMoveBetweenDrives src=\"" << s << "\" dst=\"" << d << "\" dst has no parent dir.");
        return ENOENT;
    }
    if (!exists(parent)) {
        const int r = mkdir(parent, true);
        if (r != 0 && r != EEXIST) {
            TW_LOG_ERROR(s_log, "windowsMoveBetweenDrives src=\"" << s << "\" dst=\"" << d
                                                                  << "\" failed to create parent dir " << parent
                                                                  << " with " << r);
            return r;
        }
    }
    TwPlatform::FileInfo target;
    if (!replaceExisting && TwPlatform::statPath(native(d), target, false) == 0) {
        TW_LOG_ERROR(s_log, "windowsMoveBetweenDrives src=\"" << s << "\" dst=\"" << d << "\" failed: dest exists");
        return EEXIST;
    }
    // A link is moved as a link: a folder that is one is never moved by its content.
    TwPlatform::FileInfo info;
    if (TwPlatform::statPath(native(s), info, false) == 0 && isDirectoryEntry(info.attributes))
        return windowsMoveFolderBetweenDrives(s, d, replaceExisting);
    return windowsMove(s, d, replaceExisting);
}

int TwFileOp::windowsMoveFolderBetweenDrives(const TwString& source, const TwString& destination,
                                            bool replaceExisting) {
    if (holdsNul(source, destination))
        return windowsMove(source, destination, replaceExisting);
    if (!exists(destination)) {
        const int c = mkdir(destination, false);
        if (c != 0)
            TW_LOG_ERROR(s_log, "windowsMoveFolderBetweenDrives src=\"" << source << "\" dst=\"" << destination
                                                                        << "\" failed to create target dir with error: "
                                                                        << c);
    }
    std::vector<TwString> names;
    listDirectory(source, names);
    for (const TwString& name : names) {
        if (name == u"." || name == u"..")
            continue;
        TwString from, to;
        joinPath(source, name, from);
        joinPath(destination, name, to);
        const int r = windowsMoveBetweenDrives(from, to, replaceExisting);
        if (r != 0)
            return r;
    }
    return rmdir(source, true);
}

int TwFileOp::rmdir(const TwString& path, bool recursive) {
    const TwString p = makeLongPath(path);
    if (p.find(u'\0') != TwString::npos)
        return EINVAL;
    const int code = TwPlatform::removeDirectory(native(p));
    if (code == 0)
        return 0;
    if (code == ENOENT)
        return ENOENT;
    if ((code == ENOTEMPTY || code == EEXIST) && recursive) {
        TwDirectoryReader reader(path);
        const int d = reader.open();
        if (d != 0) {
            TW_LOG_ERROR(s_log, "rmdir \"" << path << "\" failed in openDirHandle with error " << d << ": "
                                           << TwPlatform::errorText(d));
            return d;
        }
        int status = 0;
        while (reader.next(status)) {
            const TwString& full = reader.getFullPath();
            // A link to a directory is removed as a link: what it points to stays untouched.
            const int r = isDirectoryEntry(reader.getStat().getAttributes()) ? rmdir(full, true) : unlink(full);
            if (r != 0)
                return r;
        }
        reader.close();
        const int e = TwPlatform::removeDirectory(native(p));
        if (e == 0)
            return 0;
        TW_LOG_ERROR(s_log, "rmdir \"" << p << "\" failed with error " << e << ": " << systemErrorText(e));
        return e;
    }
    TW_LOG_ERROR(s_log, "rmdir \"" << p << "\" failed with error " << code << ": " << systemErrorText(code));
    return code;
}

int TwFileOp::unlink(const TwString& path) {
    const TwString p = makeLongPath(path);
    const int e = p.find(u'\0') != TwString::npos ? EINVAL : TwPlatform::removeFile(native(p));
    if (e == 0)
        return 0;
    TW_LOG_ERROR(s_log, "unlink \"" << path << "\" failed with error " << e << ": " << systemErrorText(e));
    return e;
}

void TwFileOp::listDirectory(const TwString& path, std::vector<TwString>& names) {
    TwString d = absolutePath(path);
    if (d.size() > 1)
        stripTrailingSeparator(d);
    if (d.find(u'\0') != TwString::npos || !exists(d))
        return;
    toLongPath(d);
    std::vector<std::string> raw;
    TwPlatform::listDirectory(native(d), raw);
    for (const std::string& name : raw)
        names.push_back(fromUtf8(name));
}

int TwFileOp::open(const TwString& path, TwFileIo& file, int flags) {
    // Cut at a NUL the path would name another file.
    std::string p;
    const int r = !toSystemPath(makeLongPath(path), p) ? (file.close(), EINVAL) : file.open(p, flags);
    if (r != 0)
        TW_LOG_ERROR(s_log, "open \"" << path << "\" with flags " << flags << " failed with error " << r << ": "
                                      << TwPlatform::errorText(r));
    return r;
}
