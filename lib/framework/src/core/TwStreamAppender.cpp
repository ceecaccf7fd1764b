#include "TwStreamAppender.h"

#include <iostream>

TwLogAppender::~TwLogAppender() = default;

TwStreamAppender::TwStreamAppender(Stream stream) : m_stream(stream == STDOUT ? &std::cout : &std::cerr) {}

TwStreamAppender::TwStreamAppender(std::ostream& stream) : m_stream(&stream) {}

void TwStreamAppender::append(const std::string& line) {
    m_stream->write(line.data(), static_cast<std::streamsize>(line.size()));
    m_stream->flush();
}
