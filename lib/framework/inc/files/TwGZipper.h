#pragma once
// Compressing one file into a gzip file, and the report line that the gzipper and the file
// backupper write their messages with.
#include <cstdint>
#include <sstream>
#include <string>

#include "TwString.h"

class TwLogCategory;

// Sends one message line when the category admits the level. With useLogManager it is logged
// as "<file>:<line> <message>"; without it the line "[<level>] [<category>] [<file>:<line>]
// [<message>]" goes to standard output (levels up to info) or standard error (debug1 and
// above), so that the log's own backup work can report without going through the log.
void reportLine(bool useLogManager, int32_t level, TwLogCategory* category, const std::string& message,
                const char* sourceFile, int sourceLine);

#define TW_REPORT(useLogManager, level, category, expr)                                       \
    do {                                                                                      \
        TwLogCategory* tw_report_cat_ = (category);                                           \
        if (tw_report_cat_->getEffectiveLevel() >= (level)) {                                 \
            std::ostringstream tw_report_s_;                                                  \
            tw_report_s_ << expr;                                                             \
            reportLine((useLogManager), (level), tw_report_cat_, tw_report_s_.str(), __FILE__, __LINE__); \
        }                                                                                     \
    } while (0)

class TwGZipper {
public:
    // Compresses source into a gzip file at destination (created or replaced) with deflate at
    // the given level. The gzip header carries headerName (the source path when it is empty)
    // and the source's last-write time. True when the destination holds the complete file; a
    // false result may leave a partial destination, which the caller removes. The source is
    // never changed. Memory use does not depend on the file's size.
    static bool compressFile(const TwString& source, const TwString& headerName, const TwString& destination,
                             int level, bool useLogManager);
};
