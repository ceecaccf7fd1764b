#include "TwStreamAppender.h"

TwLogAppender::~TwLogAppender() = default;

TwStreamAppender::TwStreamAppender(Stream stream) : m_file(stream == STDOUT ? stdout : stderr) {}

void TwStreamAppender::append(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
}

void TwStreamAppender::flush() { std::fflush(m_file); }
