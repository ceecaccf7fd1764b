#include "TwFileAppender.h"

#include <cstring>

#include "TwFileOp.h"
#include "TwLogBackupper.h"
#include "TwPlatformFile.h"

namespace {

// The number of UTF-16 units of UTF-8 text: one per sequence, two for a four-byte one.
int64_t utf16Length(const char* text, size_t length) {
    int64_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80)
            n += b >= 0xF0 ? 2 : 1;
    }
    return n;
}

// The length of the longest prefix that does not end inside a UTF-8 sequence.
size_t completePrefix(const char* text, size_t length) {
    size_t i = length;
    size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80)
        --i, ++back;
    if (i == 0)
        return length;
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return back + 1 < need ? i - 1 : length;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TwFileStreambuf

TwFileStreambuf::TwFileStreambuf(TwPlatform::FileHandle* file, bool utf8) : m_file(file), m_utf8(utf8) {
    setp(m_chars, m_chars + sizeof m_chars - 1);
}

std::streambuf::int_type TwFileStreambuf::overflow(int_type ch) {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        // The last place of the buffer is kept for this character.
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    if (!writeOut(true))
        return traits_type::eof();
    return traits_type::eq_int_type(ch, traits_type::eof()) ? traits_type::not_eof(ch) : ch;
}

int TwFileStreambuf::sync() { return writeOut(false) ? 0 : -1; }

bool TwFileStreambuf::writeOut(bool holdBack) {
    const size_t length = static_cast<size_t>(pptr() - pbase());
    setg(nullptr, nullptr, nullptr);
    if (length == 0)
        return true;
    bool ok;
    size_t written = length;
    if (m_utf8) {
        ok = m_file->write(m_chars, length) == 0;
    } else {
        if (holdBack)
            written = completePrefix(m_chars, length);
        ok = writeUtf16(m_chars, written);
    }
    const size_t kept = ok ? length - written : 0;
    if (kept > 0)
        std::memmove(m_chars, m_chars + written, kept);
    setp(m_chars, m_chars + sizeof m_chars - 1);
    pbump(static_cast<int>(kept));
    return ok;
}

bool TwFileStreambuf::writeUtf16(const char* text, size_t length) {
    size_t staged = 0;
    size_t i = 0;
    while (i < length) {
        char16_t units[2];
        int count = 0;
        i += decodeUtf8Char(text + i, length - i, units, count);
        for (int u = 0; u < count; ++u) {
            m_bytes[staged++] = static_cast<char>(units[u] & 0xFF);
            m_bytes[staged++] = static_cast<char>(units[u] >> 8);
        }
        if (staged > 1020) {
            if (m_file->write(m_bytes, staged) != 0)
                return false;
            staged = 0;
        }
    }
    return staged == 0 || m_file->write(m_bytes, staged) == 0;
}

std::streambuf::int_type TwFileStreambuf::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (!writeOut(false))
        return traits_type::eof();
    const long n = m_file->read(m_bytes, sizeof m_bytes);
    if (n <= 0)
        return traits_type::eof();
    setg(m_bytes, m_bytes, m_bytes + n);
    return traits_type::to_int_type(*gptr());
}

TwFileOutputStream::TwFileOutputStream(TwPlatform::FileHandle* file, bool utf8)
    : std::ostream(nullptr), m_buf(file, utf8) {
    rdbuf(&m_buf);
}

// ---------------------------------------------------------------------------------------------
// TwFileAppender

TwFileAppender::TwFileAppender(const TwString& fileName, int64_t maxSize, int32_t numBackups)
    : TwStreamAppender(m_out),
      m_out(&m_file, true),
      m_fileName(fileName),
      m_nextRotation(maxSize),
      m_maxSize(maxSize) {
    if (numBackups != 0)
        m_backupper = std::make_unique<TwLogBackupper>(m_fileName + u".1", numBackups);
    openFile();
}

TwFileAppender::~TwFileAppender() {
    m_out.flush();
    m_file.close();
    m_backupper.reset();
}

void TwFileAppender::openFile() {
    TwFileOp::open(m_fileName, m_file, TwFileOp::WRITE_ONLY | TwFileOp::APPEND | TwFileOp::CREATE);
    m_sizeWritten = m_file.seekToEnd();
    if (m_sizeWritten < 0)
        m_sizeWritten = -1;
}

void TwFileAppender::append(const std::string& line) {
    if (m_maxSize > 0 && m_sizeWritten >= m_nextRotation)
        rotate();
    rawWrite(line.data(), line.size());
}

void TwFileAppender::rawWrite(const char* text, size_t length) {
    m_sizeWritten += utf16Length(text, length);
    // A failed write (a full disk) loses its text only: later lines are tried again.
    m_out.clear();
    m_out.write(text, static_cast<std::streamsize>(length));
    m_out.flush();
}

void TwFileAppender::flush() {
    m_out.flush();
    m_file.sync();
}

void TwFileAppender::rotate() {
    static const char kRotating[] = "[Rotating log]";
    static const char kRotated[] = "[Log rotated]";
    static const char kFailed[] = "[Log rotate failed]";
    rawWrite(kRotating, sizeof kRotating - 1);
    int moved;
    if (m_backupper) {
        // With backups the rotated file moves straight to a name of its own, so that this
        // rotation never replaces an earlier rotated file whose backup has not run yet.
        moved = m_backupper->rotateLog(m_fileName);
    } else {
        const std::string name = toSystemUtf8(m_fileName);
        const std::string backup = name + ".1";
        TwPlatform::removeFile(backup);
        moved = TwPlatform::movePath(name, backup, true);
    }
    if (moved == 0) {
        m_nextRotation = m_maxSize;
        m_file.close();
        openFile();
        rawWrite(kRotated, sizeof kRotated - 1);
        if (m_backupper)
            m_backupper->onLogRotated();
    } else {
        m_nextRotation += m_maxSize;
        rawWrite(kFailed, sizeof kFailed - 1);
    }
}
