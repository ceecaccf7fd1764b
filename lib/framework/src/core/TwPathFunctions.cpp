#include "TwPathFunctions.h"

#include <cerrno>
#include <vector>

#include "TwPlatformCodePage.h"
#include "TwPlatformFile.h"
#include "TwRuntime.h"

std::atomic<int> removeFileRetryLimit{5};
std::atomic<int> makeDirectoryRetryLimit{5};
std::atomic<int> removeDirectoryRetryLimit{5};

namespace {

using TwPlatform::FileStatus;

// The path as the system takes it. A NUL inside would silently cut the path short and make a
// call act on another object, so such a path is refused.
bool toSystemPath(const TwString& path, std::string& out) {
    if (path.find(u'\0') != TwString::npos)
        return false;
    out = toSystemUtf8(path);
    return true;
}

// Runs the call, and again after 1 ms while it fails, at most `limit` more times.
template <class Call>
int retried(const std::atomic<int>& limit, Call call) {
    int err = call();
    for (int tries = 0; err != 0 && tries < limit.load(std::memory_order_relaxed); ++tries) {
        sleepMillis(1);
        err = call();
    }
    return err;
}

// True when the status call says that nothing is there (as opposed to a refusal to look).
bool isMissing(int err) { return err == ENOENT || err == ENOTDIR; }

bool entryMissing(const std::string& path, bool followLinks) {
    FileStatus st;
    return isMissing(TwPlatform::fileStatus(path, st, followLinks));
}

int removeDirectoryAt(const std::string& path) {
    if (entryMissing(path, true))
        return 0;
    // Gone meanwhile (another thread or process removed it) is what was asked for.
    return retried(removeDirectoryRetryLimit, [&] {
        const int err = TwPlatform::removeDirectory(path);
        return err == ENOENT ? 0 : err;
    });
}

int removeFileAt(const std::string& path) {
    if (path.empty() || entryMissing(path, false))
        return 0;
    return retried(removeFileRetryLimit, [&] {
        const int err = TwPlatform::removeFile(path);
        return err == ENOENT ? 0 : err;
    });
}

// Works on the names as they are on disk, so that a name that is not valid UTF-8 is removed
// like any other.
int removeTreeAt(const std::string& dir) {
    std::vector<std::string> names;
    const int listed = TwPlatform::listDirectory(dir, names);
    if (listed != 0)
        return listed;
    int result = 0;
    for (const std::string& name : names) {
        if (name == "." || name == "..")
            continue;
        const std::string child = (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
        FileStatus st;
        TwPlatform::fileStatus(child, st, false);
        int err;
        if (st.type == FileStatus::DIRECTORY) {
            err = removeTreeAt(child);
            const int removed = removeDirectoryAt(child);
            if (err == 0)
                err = removed;
        } else {
            err = removeFileAt(child);
        }
        if (err != 0)
            result = err;
    }
    return result;
}

}  // namespace

bool isAbsolutePath(const TwString& path) { return !path.empty() && path[0] == u'/'; }

TwString currentDirectory() {
    std::string dir;
    if (TwPlatform::currentDirectory(dir) != 0)
        return TwString();
    return fromUtf8(dir);
}

TwString joinPath(const TwString& directory, const TwString& name) {
    if (!directory.empty() && directory.back() == u'/')
        return directory + name;
    return directory + u'/' + name;
}

TwString absolutePath(const TwString& path) {
    if (isAbsolutePath(path))
        return path;
    return joinPath(currentDirectory(), path);
}

void stripTrailingSeparator(TwString& path) {
    if (!path.empty() && path.back() == u'/')
        path.pop_back();
}

bool exists(const TwString& path) {
    if (path.empty() || path[0] == u'\0')
        return false;
    if (path == u"." || path == u"..")
        return true;
    std::string p;
    if (!toSystemPath(path, p))
        return false;
    FileStatus st;
    return TwPlatform::fileStatus(p, st, true) == 0;
}

bool isDirectory(const TwString& path) {
    std::string p;
    if (!toSystemPath(path, p))
        return false;
    FileStatus st;
    return TwPlatform::fileStatus(p, st, true) == 0 && st.type == FileStatus::DIRECTORY;
}

int64_t lastWriteTime(const TwString& path) {
    std::string p;
    if (!toSystemPath(path, p))
        return 0;
    FileStatus st;
    if (TwPlatform::fileStatus(p, st, true) != 0)
        return 0;
    return st.modifiedSeconds;
}

int makeDirectory(const TwString& path) {
    std::string p;
    if (!toSystemPath(path, p))
        return EINVAL;
    if (exists(path))
        return 0;
    // Made meanwhile by someone else: something is there, as when it was there before.
    return retried(makeDirectoryRetryLimit, [&] {
        const int err = TwPlatform::makeDirectory(p);
        return err == EEXIST ? 0 : err;
    });
}

int removeDirectory(const TwString& path) {
    std::string p;
    if (!toSystemPath(path, p))
        return EINVAL;
    return removeDirectoryAt(p);
}

int removeFile(const TwString& path) {
    std::string p;
    if (!toSystemPath(path, p))
        return EINVAL;
    return removeFileAt(p);
}

int removeTree(const TwString& directory) {
    std::string p;
    if (!toSystemPath(directory, p))
        return EINVAL;
    if (p.empty() || entryMissing(p, true))
        return 0;
    return removeTreeAt(p);
}

int movePath(const TwString& source, const TwString& destination, bool replace) {
    std::string from;
    std::string to;
    if (!toSystemPath(source, from) || !toSystemPath(destination, to))
        return EINVAL;
    return TwPlatform::movePath(from, to, replace);
}

std::string toNarrow(const TwString& text) { return TwPlatform::toCodePage(text); }
