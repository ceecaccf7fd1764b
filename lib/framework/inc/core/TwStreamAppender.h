#pragma once
// An appender on an output stream: standard error, standard output, or (for the file appender)
// a stream of its own.
#include <iosfwd>
#include "TwLogAppender.h"

class TwStreamAppender : public TwLogAppender {
public:
    enum Stream { STDERR, STDOUT };
    // std::cerr or std::cout.
    explicit TwStreamAppender(Stream stream = STDERR);
    // The stream is not owned; it must outlive the appender.
    explicit TwStreamAppender(std::ostream& stream);
    // Writes the text and flushes the stream.
    void append(const std::string& line) override;

protected:
    std::ostream* m_stream;
};
