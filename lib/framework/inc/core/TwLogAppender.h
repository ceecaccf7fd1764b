#pragma once
// An output of the log: a category hands it every finished line.
#include <string>

class TwLogAppender {
public:
    virtual ~TwLogAppender();
    // Writes one finished line (UTF-8, ending with a line feed).
    virtual void append(const std::string& line) = 0;
    // Pushes written text towards its medium; nothing by default.
    virtual void flush() {}
};
