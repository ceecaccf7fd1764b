#pragma once
// An appender on a standard stream: standard error or standard output.
#include <cstdio>
#include "TwLogAppender.h"

class TwStreamAppender : public TwLogAppender {
public:
    enum Stream { STDERR, STDOUT };
    explicit TwStreamAppender(Stream stream = STDERR);
    void append(const std::string& line) override;
    void flush() override;

private:
    FILE* m_file;
};
