#pragma once
// The framework's file operations: stateless functions on paths that return 0 or an error
// number and report their failures on the log category "framework.fileop". They never throw.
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
};
