#include "TwGZipper.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <zlib.h>

#include "TwFileStat.h"
#include "TwLog.h"
#include "TwPathFunctions.h"
#include "TwSystemPath.h"

TW_LOG_CATEGORY(s_log, "framework.gzipper");

void reportLine(bool useLogManager, int32_t level, TwLogCategory* category, const std::string& message,
                const char* sourceFile, int sourceLine) {
    if (!category || category->getEffectiveLevel() < level)
        return;
    const char* file = baseFileName(sourceFile);
    if (useLogManager) {
        dumpIndent = 0;
        std::ostringstream s;
        s << file << ":" << sourceLine << " " << message;
        category->log(level, s.str());
        return;
    }
    std::ostringstream s;
    s << "[" << levelName(level) << "] [" << category->getName() << "] [" << file << ":" << sourceLine << "] ["
      << message << "]\n";
    const std::string line = s.str();
    FILE* out = level >= TW_LEVEL_DEBUG1 ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

namespace {

constexpr size_t kChunk = 32768;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A path that holds a NUL names nothing: cut at the NUL it would name another file.
FILE* openPath(const TwString& path, const char* mode) {
    std::string p;
    return toSystemPath(path, p) ? std::fopen(p.c_str(), mode) : nullptr;
}

// One compression run; the buffers live inside the object, none is allocated per chunk.
class Run {
public:
    Run(const TwString& source, const TwString& headerName, const TwString& destination, bool useLogManager)
        : m_source(source), m_destination(destination), m_useLog(useLogManager) {
        m_in.reset(openPath(source, "rb"));
        m_out.reset(openPath(destination, "wb"));
        m_headerName = toUtf8(headerName.empty() ? source : headerName);
    }

    bool compress(int level);

private:
    bool deflateAll();
    bool closeOutput();

    TwString m_source;
    TwString m_destination;
    bool m_useLog;
    FilePtr m_in;
    FilePtr m_out;
    std::string m_headerName;
    gz_header m_header{};
    z_stream m_zs{};
    unsigned char m_inBuf[kChunk];
    unsigned char m_outBuf[kChunk];
};

bool Run::compress(int level) {
    if (!m_in) {
        TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log, "Failed to open input file: " << m_source);
        return false;
    }
    if (!m_out) {
        TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log, "Failed to open output file: " << m_destination);
        return false;
    }
    m_zs.zalloc = Z_NULL;
    m_zs.zfree = Z_NULL;
    m_zs.opaque = Z_NULL;
    m_zs.next_in = Z_NULL;
    m_zs.avail_in = 0;
    // Window bits 15 + 16: a 32 KiB window inside a gzip wrapper.
    int r = deflateInit2(&m_zs, level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) {
        TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log, "zlib deflateInit2 failed. " << (m_zs.msg ? m_zs.msg : "no info"));
        return false;
    }

    m_header.text = 0;
    const int64_t mtime = lastWriteTime(m_source);
    m_header.time = mtime > 0 ? static_cast<uLong>(mtime) : 0;
    m_header.os = 255;
    m_header.extra = Z_NULL;
    m_header.name = reinterpret_cast<Bytef*>(m_headerName.data());
    m_header.comment = Z_NULL;
    m_header.hcrc = 0;
    bool ok = true;
    r = deflateSetHeader(&m_zs, &m_header);
    if (r != Z_OK) {
        TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log, "zlib setHeader failed. " << (m_zs.msg ? m_zs.msg : "no info"));
        ok = false;
    }
    if (ok)
        ok = deflateAll();

    r = deflateEnd(&m_zs);
    if (r != Z_OK) {
        TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log, "zlib deflateEnd error. " << (m_zs.msg ? m_zs.msg : "no info"));
        ok = false;
    }
    m_in.reset();
    // Data still buffered reaches the file only here; a failure means the file is not whole.
    if (!closeOutput())
        ok = false;
    return ok;
}

bool Run::deflateAll() {
    int flush = Z_NO_FLUSH;
    do {
        if (m_zs.avail_in != 0) {
            TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log, "zlib deflate error. input remains when no output came out.");
            return false;
        }
        const size_t n = std::fread(m_inBuf, 1, kChunk, m_in.get());
        // A read error is no end of file: what follows it would be missing from the backup.
        if (std::ferror(m_in.get())) {
            const int e = errno;
            TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log,
                      "Input file read error: " << m_source << ": " << e << ": " << systemErrorText(e));
            return false;
        }
        flush = std::feof(m_in.get()) ? Z_FINISH : Z_NO_FLUSH;
        m_zs.next_in = m_inBuf;
        m_zs.avail_in = static_cast<uInt>(n);
        do {
            m_zs.next_out = m_outBuf;
            m_zs.avail_out = kChunk;
            if (deflate(&m_zs, flush) == Z_STREAM_ERROR) {
                TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log, "zlib deflate failed. " << (m_zs.msg ? m_zs.msg : "no info"));
                return false;
            }
            const size_t have = kChunk - m_zs.avail_out;
            if (std::fwrite(m_outBuf, 1, have, m_out.get()) != have || std::ferror(m_out.get())) {
                TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log, "Output file write error.");
                return false;
            }
        } while (m_zs.avail_out == 0);
    } while (flush != Z_FINISH);
    return true;
}

bool Run::closeOutput() {
    FILE* f = m_out.release();
    if (!f)
        return true;
    if (std::fclose(f) != 0) {
        TW_REPORT(m_useLog, TW_LEVEL_ERROR, s_log, "Output file write error.");
        return false;
    }
    return true;
}

}  // namespace

bool TwGZipper::compressFile(const TwString& source, const TwString& headerName, const TwString& destination,
                             int level, bool useLogManager) {
    if (!exists(source)) {
        TW_REPORT(useLogManager, TW_LEVEL_ERROR, s_log, "Input file " << source << " does not exist.");
        return false;
    }
    auto run = std::make_unique<Run>(source, headerName, destination, useLogManager);
    return run->compress(level);
}
