#pragma once
// The file appender: writes the log's lines to a UTF-8 file (no byte-order mark) and rotates
// the file when it reaches its maximum size. Also used as a plain UTF-8 file writer, with a
// maximum size of 0 (no rotation) and no backups.
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>

#include "TwPlatformFileHandle.h"
#include "TwStreamAppender.h"
#include "TwString.h"

class TwLogBackupper;

// A stream buffer over an open file. Text arrives as UTF-8. With the UTF-8 flag the bytes go
// to the file as they are; without it each character is written as its UTF-16LE units.
// 1023 bytes are buffered before a write; the buffers are part of the object.
class TwFileStreambuf : public std::streambuf {
public:
    TwFileStreambuf(TwPlatform::FileHandle* file, bool utf8);
    TwFileStreambuf(const TwFileStreambuf&) = delete;
    TwFileStreambuf& operator=(const TwFileStreambuf&) = delete;

protected:
    int_type overflow(int_type ch) override;
    int sync() override;
    // Reads the file's bytes as they are (nothing in the program reads through it).
    int_type underflow() override;

private:
    // Writes the buffered text; with holdBack an incomplete UTF-8 sequence at the end stays
    // buffered for the next write. On failure the buffered text is dropped.
    bool writeOut(bool holdBack);
    bool writeUtf16(const char* text, size_t length);

    TwPlatform::FileHandle* m_file;
    char m_chars[1024];
    bool m_utf8;
    char m_bytes[1028];
};

// A standard output stream over a TwFileStreambuf.
class TwFileOutputStream : public std::ostream {
public:
    TwFileOutputStream(TwPlatform::FileHandle* file, bool utf8);

private:
    TwFileStreambuf m_buf;
};

class TwFileAppender : public TwStreamAppender {
public:
    static constexpr int64_t DEFAULT_MAX_SIZE = 10485760;
    static constexpr int32_t DEFAULT_NUM_BACKUPS = 20;

    // Creates the backupper when numBackups is not 0, then opens the file (write-only,
    // append, create). A failure to open is logged by the file operations; the appender then
    // drops its text until a rotation manages to open the file anew. A maxSize of 0 or below
    // switches rotation off.
    TwFileAppender(const TwString& fileName, int64_t maxSize = DEFAULT_MAX_SIZE,
                   int32_t numBackups = DEFAULT_NUM_BACKUPS);
    // Closes the file, then destroys the backupper (which finishes its queued backups).
    ~TwFileAppender() override;

    // Rotates first when the size written has reached the threshold, then writes the text and
    // hands it to the operating system before returning.
    void append(const std::string& line) override;
    // Writes the file's buffers to the disk.
    void flush() override;
    // "[Rotating log]" to the old file, which becomes the file name + ".1" (replacing an older
    // one) or, with backups, a name of its own that the backupper gives it before queuing its
    // backup; the new file starts with "[Log rotated]". When the rename fails, "[Log rotate
    // failed]" follows in the same file and the next attempt comes after another maxSize.
    void rotate();

    const TwString& getFileName() const { return m_fileName; }
    // UTF-16 units written since the file was opened, plus its size in bytes at opening;
    // -1 plus the units when the position could not be read.
    int64_t getSizeWritten() const { return m_sizeWritten; }
    int64_t getMaxSize() const { return m_maxSize; }
    TwLogBackupper* getBackupper() const { return m_backupper.get(); }

private:
    void openFile();
    void rawWrite(const char* text, size_t length);

    TwPlatform::FileHandle m_file;
    TwFileOutputStream m_out;
    TwString m_fileName;
    int64_t m_nextRotation;
    int64_t m_maxSize;
    int64_t m_sizeWritten = -1;
    std::unique_ptr<TwLogBackupper> m_backupper;
};
