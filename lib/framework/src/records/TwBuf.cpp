#include "TwBuf.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "TwException.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.buf_reader");

// ---------------------------------------------------------------------------------------------
// TwBuf

TwBuf::TwBuf(uint8_t* data, size_t capacity, size_t length, bool ownsData)
    : m_data(data), m_dataEnd(data + length), m_capacityEnd(data + capacity), m_ownsData(ownsData) {}

TwBuf::TwBuf(const TwBuf& other) { assign(other.m_data, other.length()); }

TwBuf& TwBuf::operator=(const TwBuf& other) {
    if (this != &other)
        assign(other.m_data, other.length());
    return *this;
}

TwBuf::~TwBuf() {
    if (m_ownsData)
        delete[] m_data;
}

void TwBuf::assign(const void* bytes, size_t n) {
    if (!(m_ownsData && capacity() >= n && m_data)) {
        uint8_t* area = n ? new uint8_t[n] : nullptr;
        if (m_ownsData)
            delete[] m_data;
        m_data = area;
        m_capacityEnd = area + n;
    }
    m_ownsData = true;
    if (n)
        std::memmove(m_data, bytes, n);
    m_dataEnd = m_data + n;
}

void TwBuf::reset(uint8_t* data, size_t capacity, size_t length, bool ownsData) {
    if (m_ownsData && m_data != data)
        delete[] m_data;
    m_data = data;
    m_dataEnd = data + length;
    m_capacityEnd = data + capacity;
    m_ownsData = ownsData;
}

uint8_t* TwBuf::release() {
    uint8_t* area = m_ownsData ? m_data : nullptr;
    m_data = m_dataEnd = m_capacityEnd = nullptr;
    m_ownsData = true;
    return area;
}

bool operator==(const TwBuf& a, const TwBuf& b) {
    return a.length() == b.length() && (a.length() == 0 || std::memcmp(a.data(), b.data(), a.length()) == 0);
}

bool operator<(const TwBuf& a, const TwBuf& b) {
    const size_t common = std::min(a.length(), b.length());
    if (common) {
        int c = std::memcmp(a.data(), b.data(), common);
        if (c != 0)
            return c < 0;
    }
    return a.length() < b.length();
}

// ---------------------------------------------------------------------------------------------
// TwBufChain

TwBufChain::TwBufChain(bool seekable, uint32_t chunkSize) : m_seekable(seekable), m_chunkSize(chunkSize ? chunkSize : 1) {}

TwBufChain::~TwBufChain() {
    for (TwBufCursor* c : m_cursors)
        c->detach();
    m_cursors.clear();
    unlinkAll();
}

void TwBufChain::unlinkAll() {
    TwBufChunk* c = m_head;
    while (c) {
        TwBufChunk* next = c->next;
        delete c;
        c = next;
    }
    m_head = nullptr;
    m_tailLink = &m_head;
    m_end = 0;
}

void TwBufChain::append(TwBufChunk* chunk) {
    chunk->next = nullptr;
    chunk->start = m_end;
    m_end += chunk->buf.length();
    *m_tailLink = chunk;
    m_tailLink = &chunk->next;
}

void TwBufChain::grew(TwBufChunk* chunk, uint64_t grow) {
    // Only a writer that was sent back over a chunk with room left grows one in the middle;
    // the chunks after it move along.
    for (TwBufChunk* c = chunk->next; c; c = c->next)
        c->start += grow;
    m_end += grow;
}

TwBufChunk* TwBufChain::addChunk() {
    // The area exists before the chunk is linked, so a failed allocation links nothing.
    auto* area = new uint8_t[m_chunkSize];
    TwBufChunk* chunk;
    try {
        chunk = new TwBufChunk(area, m_chunkSize, 0, true);
    } catch (...) {
        delete[] area;
        throw;
    }
    append(chunk);
    return chunk;
}

TwBufChunk* TwBufChain::nextChunk(TwBufChunk* current) {
    TwBufChunk* next = current ? current->next : m_head;
    if (next)
        ++next->refCount;
    if (current)
        releaseChunk(current);
    return next;
}

void TwBufChain::releaseChunk(TwBufChunk* chunk) {
    --chunk->refCount;
    if (m_seekable || !chunk->consumed || chunk->refCount > 0 || chunk != m_head)
        return;
    m_head = chunk->next;
    if (!m_head)
        m_tailLink = &m_head;
    delete chunk;
}

TwBuf& TwBufChain::flatten() {
    if (!m_head)
        addChunk();
    const uint64_t total = totalLength();
    if (m_head->buf.length() >= total)
        return m_head->buf;
    TwBufChain flat(true, static_cast<uint32_t>(total));
    {
        TwBufCursor writer(flat);
        TwBufCursor reader(*this);
        reader.copyExact(writer, static_cast<size_t>(total));
    }
    clear();
    flat.moveChunksTo(*this);
    return m_head->buf;
}

void TwBufChain::clear() {
    unlinkAll();
    for (TwBufCursor* c : m_cursors)
        c->reset();
}

void TwBufChain::moveChunksTo(TwBufChain& other) {
    TwBufChunk* c = m_head;
    while (c) {
        TwBufChunk* next = c->next;
        other.append(c);
        c = next;
    }
    m_head = nullptr;
    m_tailLink = &m_head;
    m_end = 0;
    for (TwBufCursor* cur : m_cursors)
        cur->reset();
}

void TwBufChain::removeCursor(TwBufCursor* cursor) {
    auto it = std::find(m_cursors.begin(), m_cursors.end(), cursor);
    if (it != m_cursors.end())
        m_cursors.erase(it);
}

// ---------------------------------------------------------------------------------------------
// TwBufCursor: chunk walking

TwBufCursor::TwBufCursor(TwBufChain& chain) : m_chain(&chain) { chain.addCursor(this); }

TwBufCursor::~TwBufCursor() {
    if (m_chain)
        m_chain->removeCursor(this);
}

void TwBufCursor::reset() {
    m_chunk = nullptr;
    m_pointer = nullptr;
    m_position = 0;
}

bool TwBufCursor::advanceChunk(bool allocate) {
    if (!m_chain)
        return false;
    TwBufChunk* following = m_chunk ? m_chunk->next : m_chain->head();
    TwBufChunk* next;
    if (following) {
        next = m_chain->nextChunk(m_chunk);
    } else if (allocate) {
        next = m_chain->addChunk();
        if (m_chunk)
            m_chain->releaseChunk(m_chunk);
    } else {
        return false;
    }
    m_chunk = next;
    m_pointer = next->buf.data();
    return true;
}

size_t TwBufCursor::readableSpan(size_t n, const uint8_t** p) {
    if (!m_chunk || m_pointer >= m_chunk->buf.dataEnd()) {
        // Move on only when there is a next chunk; otherwise keep the place for more data.
        if (!m_chunk || m_chunk->next || !m_chain) {
            if (!advanceChunk(false))
                return 0;
        } else {
            return 0;
        }
        // Skip empty chunks on the way.
        while (m_pointer >= m_chunk->buf.dataEnd()) {
            if (!m_chunk->next || !advanceChunk(false))
                return 0;
        }
    }
    *p = m_pointer;
    return std::min(n, static_cast<size_t>(m_chunk->buf.dataEnd() - m_pointer));
}

void TwBufCursor::advanceRead(size_t n) {
    if (!n)
        return;
    m_pointer += n;
    m_position += n;
    m_chunk->consumed = true;
}

size_t TwBufCursor::writableSpan(size_t n, uint8_t** p) {
    if (!m_chain)
        return 0;
    if (!m_chunk || m_pointer >= m_chunk->buf.capacityEnd()) {
        if (!advanceChunk(true))
            return 0;
        while (m_pointer >= m_chunk->buf.capacityEnd())
            advanceChunk(true);  // a borrowed, full chunk of a rewound chain
    }
    *p = m_pointer;
    return std::min(n, static_cast<size_t>(m_chunk->buf.capacityEnd() - m_pointer));
}

void TwBufCursor::advanceWrite(size_t n) {
    if (!n)
        return;
    m_pointer += n;
    m_position += n;
    if (m_pointer > m_chunk->buf.dataEnd()) {
        const uint64_t grow = static_cast<uint64_t>(m_pointer - m_chunk->buf.dataEnd());
        m_chunk->buf.setDataEnd(m_pointer);
        if (!m_chunk->next)
            m_chain->m_end += grow;
        else
            m_chain->grew(m_chunk, grow);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

size_t TwBufCursor::read(void* dest, size_t n) {
    auto* out = static_cast<uint8_t*>(dest);
    size_t done = 0;
    while (done < n) {
        const uint8_t* p;
        size_t span = readableSpan(n - done, &p);
        if (!span)
            break;
        std::memcpy(out + done, p, span);
        advanceRead(span);
        done += span;
    }
    return done;
}

void TwBufCursor::readExact(void* dest, size_t n) {
    if (read(dest, n) < n)
        TW_THROW(s_log, TwIoException(u"Incomplete Read"));
}

uint8_t TwBufCursor::readU8() {
    uint8_t b;
    readExact(&b, 1);
    return b;
}

uint16_t TwBufCursor::readU16() {
    uint8_t b[2];
    readExact(b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t TwBufCursor::readU32() {
    uint8_t b[4];
    readExact(b, 4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint64_t TwBufCursor::readU64() {
    uint8_t b[8];
    readExact(b, 8);
    uint64_t v = 0;
    for (uint8_t x : b)
        v = (v << 8) | x;
    return v;
}

uint64_t TwBufCursor::readCompact() {
    const uint8_t b = readU8();
    switch (b) {
    case 253:
        return readU64();
    case 254:
        return readU32();
    case 255:
        return readU16();
    default:
        return b;
    }
}

void TwBufCursor::readString(TwString& out, int64_t byteCount) {
    uint64_t left = byteCount < 0 ? readCompact() : static_cast<uint64_t>(byteCount);
    out.clear();
    // The text grows only as its bytes arrive, so a hostile length costs no memory up front.
    while (left > 0) {
        char seq[4];
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, 4));
        size_t got = peek(seq, want);
        if (got == 0) {
            // Step onto the next chunk with data, if any.
            const uint8_t* p;
            if (readableSpan(1, &p) == 0)
                TW_THROW(s_log, TwIoException(u"Incomplete Read"));
            got = peek(seq, want);
        }
        char16_t units[2];
        int count = 0;
        size_t used = decodeUtf8Char(seq, got, units, count);
        out.append(units, static_cast<size_t>(count));
        skip(used);
        left -= used;
    }
}

size_t TwBufCursor::peek(void* dest, size_t n) const {
    if (!m_chunk)
        return 0;
    auto* out = static_cast<uint8_t*>(dest);
    size_t done = 0;
    const TwBufChunk* chunk = m_chunk;
    const uint8_t* p = m_pointer;
    while (done < n && chunk) {
        size_t avail = static_cast<size_t>(chunk->buf.dataEnd() - p);
        size_t take = std::min(avail, n - done);
        std::memcpy(out + done, p, take);
        done += take;
        if (done < n) {
            chunk = chunk->next;
            if (!chunk || chunk->buf.length() == 0)
                break;
            p = chunk->buf.data();
        }
    }
    return done;
}

void TwBufCursor::skip(uint64_t n) {
    const uint64_t target = m_position + n;
    while (m_position < target) {
        const uint8_t* p;
        size_t span = readableSpan(static_cast<size_t>(std::min<uint64_t>(target - m_position, SIZE_MAX)), &p);
        if (!span)
            TW_THROW(s_log, TwIoException(u"End of data reached"));
        advanceRead(span);
    }
}

void TwBufCursor::rewind() {
    if (!m_chain || !m_chain->isSeekable())
        TW_THROW(s_log, TwIoException(u"Buffer not seekable"));
    if (m_chunk)
        m_chain->releaseChunk(m_chunk);
    reset();
}

void TwBufCursor::seek(uint64_t pos) {
    if (pos < m_position) {
        rewind();
        skip(pos);
    } else {
        skip(pos - m_position);
    }
}

uint64_t TwBufCursor::remaining() {
    if (!m_chain)
        return 0;
    if (!m_chunk) {
        if (!advanceChunk(false))
            return 0;
        if (m_chunk->buf.length() == 0 && !m_chunk->next)
            return 0;
    }
    // The chain keeps where each chunk starts and where the data ends.
    return m_chain->m_end - (m_chunk->start + static_cast<uint64_t>(m_pointer - m_chunk->buf.data()));
}

size_t TwBufCursor::copyTo(TwBufCursor& writer, size_t n) {
    size_t done = 0;
    while (done < n) {
        const uint8_t* p;
        size_t span = readableSpan(n - done, &p);
        if (!span)
            break;
        writer.write(p, span);
        advanceRead(span);
        done += span;
    }
    return done;
}

void TwBufCursor::copyExact(TwBufCursor& writer, size_t n) {
    if (copyTo(writer, n) < n)
        TW_THROW(s_log, TwIoException(u"Incomplete Read"));
}

// ---------------------------------------------------------------------------------------------
// Writing

void TwBufCursor::write(const void* bytes, size_t n) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < n) {
        uint8_t* p;
        size_t span = writableSpan(n - done, &p);
        if (!span)
            return;  // a detached cursor writes nothing
        std::memcpy(p, in + done, span);
        advanceWrite(span);
        done += span;
    }
}

void TwBufCursor::writeU8(uint8_t v) { write(&v, 1); }

void TwBufCursor::writeU16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    write(b, 2);
}

void TwBufCursor::writeU32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    write(b, 4);
}

void TwBufCursor::writeU64(uint64_t v) {
    uint8_t b[8];
    for (int i = 7; i >= 0; --i, v >>= 8)
        b[i] = uint8_t(v);
    write(b, 8);
}

void TwBufCursor::writeCompact(uint64_t v) {
    if (v < 253) {
        writeU8(static_cast<uint8_t>(v));
    } else if (v <= 0xFFFF) {
        writeU8(255);
        writeU16(static_cast<uint16_t>(v));
    } else if (v <= 0xFFFFFFFFu) {
        writeU8(254);
        writeU32(static_cast<uint32_t>(v));
    } else {
        writeU8(253);
        writeU64(v);
    }
}

uint64_t stringSize(const char16_t* text) {
    uint64_t n = 0;
    for (const char16_t* p = text; p && *p; ++p)
        n += static_cast<uint64_t>(utf8CharLength(*p));
    return n + compactSize(n);
}

void TwBufCursor::writeString(const char16_t* text, bool withLength) {
    std::string bytes;
    encodeUtf8(text, bytes);
    if (withLength)
        writeCompact(bytes.size());
    write(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------------------------
// Devices

long TwBufCursor::sendToSocket(int socket, size_t n) {
    const uint8_t* p;
    size_t span = readableSpan(n, &p);
    if (!span)
        return 0;
    ssize_t sent = ::send(socket, p, span, MSG_NOSIGNAL);
    if (sent > 0)
        advanceRead(static_cast<size_t>(sent));
    return static_cast<long>(sent);
}

long TwBufCursor::writeToFile(int fd, size_t n) {
    const uint8_t* p;
    size_t span = readableSpan(n, &p);
    if (!span)
        return 0;
    ssize_t done = ::write(fd, p, span);
    if (done > 0)
        advanceRead(static_cast<size_t>(done));
    return done < 0 ? -1 : static_cast<long>(done);
}

long TwBufCursor::recvFromSocket(int socket, size_t n) {
    uint8_t* p;
    size_t span = writableSpan(n, &p);
    if (!span)
        return -1;
    ssize_t got = ::recv(socket, p, span, 0);
    if (got > 0)
        advanceWrite(static_cast<size_t>(got));
    return static_cast<long>(got);
}

long TwBufCursor::readFromFile(int fd, size_t n) {
    uint8_t* p;
    size_t span = writableSpan(n, &p);
    if (!span)
        return -1;
    ssize_t got = ::read(fd, p, span);
    if (got > 0)
        advanceWrite(static_cast<size_t>(got));
    return got < 0 ? -1 : static_cast<long>(got);
}

namespace {

// Logs and empties OpenSSL's error queue.
void reportTlsErrors() {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        TW_LOG_ERROR(s_log, "TLS error: " << text);
    }
}

constexpr size_t kMaxTlsChunk = 2147483647;

}  // namespace

long TwBufCursor::sendToTls(ssl_st* session, size_t n) {
    const uint8_t* p;
    size_t span = readableSpan(std::min(n, kMaxTlsChunk), &p);
    if (!span)
        return 0;
    const int result = SSL_write(session, p, static_cast<int>(span));
    const int err = errno;
    switch (SSL_get_error(session, result)) {
    case SSL_ERROR_ZERO_RETURN:
        SSL_shutdown(session);
        [[fallthrough]];
    case SSL_ERROR_NONE:
        if (result > 0)
            advanceRead(static_cast<size_t>(result));
        return result;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (result == 0)
            return 0;
        errno = err;
        return -1;
    default:
        errno = 0;
        reportTlsErrors();
        return -1;
    }
}

long TwBufCursor::recvFromTls(ssl_st* session, size_t n) {
    uint8_t* p;
    size_t span = writableSpan(std::min(n, kMaxTlsChunk), &p);
    if (!span)
        return -1;
    const int result = SSL_read(session, p, static_cast<int>(span));
    const int err = errno;
    switch (SSL_get_error(session, result)) {
    case SSL_ERROR_NONE:
        if (result > 0)
            advanceWrite(static_cast<size_t>(result));
        return result;
    case SSL_ERROR_ZERO_RETURN:
        SSL_shutdown(session);
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (result == 0)
            return 0;
        errno = err;
        return result;
    default:
        errno = 0;
        reportTlsErrors();
        return -1;
    }
}
