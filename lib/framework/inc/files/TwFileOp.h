#pragma once
// The framework's file operations: stateless functions on paths that return 0 or an error
// number (errno values) and report their failures on the log category "framework.fileop".
// They never throw; a caller that wants an exception throws TwFileException with the result.
// Paths are POSIX paths; one that holds a NUL names nothing and gives EINVAL.
#include <vector>

#include "TwPlatformFileHandle.h"
#include "TwString.h"

// The file object that open fills: the handle (-1 when closed) and the path it was opened with.
using TwFileIo = TwPlatform::FileHandle;

class TwFileOp {
public:
    // Open flags: read only, write only, read and write, append, create, truncate, exclusive.
    enum : int {
        READ_ONLY = TwPlatform::FileHandle::OPEN_READ_ONLY,
        WRITE_ONLY = TwPlatform::FileHandle::OPEN_WRITE_ONLY,
        READ_WRITE = TwPlatform::FileHandle::OPEN_READ_WRITE,
        APPEND = TwPlatform::FileHandle::OPEN_APPEND,
        CREATE = TwPlatform::FileHandle::OPEN_CREATE,
        TRUNCATE = TwPlatform::FileHandle::OPEN_TRUNCATE,
        EXCLUSIVE = TwPlatform::FileHandle::OPEN_EXCLUSIVE,
    };

    // Opens the file into `file`; others may read, write, rename and delete it meanwhile.
    // On failure writes "open "<path>" with flags <flags> failed with error <n>: <text>" at
    // error level, leaves `file` without a handle and returns the error number.
    static int open(const TwString& path, TwFileIo& file, int flags);

    // Copies the bytes of a file (nothing else: no permissions or times). Without overwrite an
    // existing destination gives 17 and nothing is opened; with it a longer old destination is
    // cut to the new length. createParent makes the destination's missing directories. A failed
    // copy leaves the partial destination.
    static int copy(const TwString& source, const TwString& destination, bool overwrite, bool createParent);
    // Creates a directory, with its missing parents when recursive. 17 when something exists
    // there already.
    static int mkdir(const TwString& path, bool recursive);
    // Moves or renames a file or folder, also to another file system (where a folder's content
    // moves entry by entry). Without replaceExisting an existing destination gives 17 and
    // nothing is moved. createParent makes the destination's missing directories; across file
    // systems they are always made.
    static int move(const TwString& source, const TwString& destination, bool replaceExisting, bool createParent);
    // Removes a directory; when recursive with its whole content, depth first. A symbolic link
    // inside is removed itself and never followed. A missing directory gives 2 without a log line.
    static int rmdir(const TwString& path, bool recursive);
    // Deletes a file (a symbolic link itself).
    static int unlink(const TwString& path);
    // One rename; a file is copied to another file system (flushed to disk, then its source
    // removed), a directory gives EXDEV there.
    static int windowsMove(const TwString& source, const TwString& destination, bool replaceExisting);
    // Moves a file or folder to another file system, making the destination's missing parents.
    static int windowsMoveBetweenDrives(const TwString& source, const TwString& destination,
                                        bool replaceExisting = true);
    // Moves a folder's content entry by entry into the destination (made when missing), then
    // removes the source. Stops at the first entry that cannot move; what moved stays moved.
    static int windowsMoveFolderBetweenDrives(const TwString& source, const TwString& destination,
                                              bool replaceExisting = true);
    // Appends every name in the directory, "." and ".." included, in listing order. A missing
    // directory leaves names as they were.
    static void listDirectory(const TwString& path, std::vector<TwString>& names);
};
