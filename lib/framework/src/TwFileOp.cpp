#include "TwFileOp.h"

#include "TwLog.h"
#include "TwPlatformError.h"

TW_LOG_CATEGORY(s_log, "framework.fileop");

int TwFileOp::open(const TwString& path, TwFileIo& file, int flags) {
    const int r = file.open(toUtf8(path), flags);
    if (r != 0)
        TW_LOG_ERROR(s_log, "open \"" << path << "\" with flags " << flags << " failed with error " << r << ": "
                                      << TwPlatform::errorText(r));
    return r;
}
