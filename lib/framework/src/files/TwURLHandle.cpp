#include "TwURLHandle.h"

#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "TwBuf.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwStorage.h"

TW_LOG_CATEGORY(s_log, "datastore.url.handle");

using Guard = std::lock_guard<TwRecursiveMutex>;

TwURLHandle::TwURLHandle(const TwURL& url, int64_t offset, int64_t expectedSize, bool noException)
    : m_bNoException(noException), m_url(url) {
    TW_LOG_DEBUG2(s_log, "TwURLHandle(): url " << m_url.getText() << ", bNoException " << (noException ? 1 : 0)
                                               << ", cSize " << expectedSize);
    m_device = TwURLDevice::create(m_url, offset, expectedSize);
}

TwURLHandle::~TwURLHandle() {
    try {
        close(true);
    } catch (...) {
        TW_LOG_ERROR(s_log, "Exception caught during close in TwURLHandle destructor - ignored");
    }
}

std::string TwURLHandle::filePath(const TwString& url) {
    try {
        TwURL parsed(url);
        if (parsed.getScheme() != u"file")
            return std::string();
        return toSystemUtf8(parsed.getPath());
    } catch (const TwStorageException&) {
        return std::string();
    }
}

void TwURLHandle::fail(int status, const TwString& message) {
    if (!m_bNoException)
        TW_THROW(s_log, TwStorageException(status, message));
    TW_LOG_ERROR(s_log, message << ", status " << status);
}

bool TwURLHandle::open(bool read) {
    Guard g(m_lock);
    if (m_bOpen) {
        TW_LOG_ERROR(s_log, m_url.getText() << " already opened");
        return true;
    }
    bool opened = false;
    try {
        opened = m_device->open(read);
    } catch (const TwStorageException&) {
        if (!m_bNoException)
            throw;
        return false;
    }
    if (opened) {
        TW_LOG_DEBUG2(s_log, "URL " << m_url.getText() << " opened");
        m_bRead = read;
        m_bOpen = true;
    }
    return opened;
}

void TwURLHandle::close(bool flag) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "TwURLHandle::close(), m_bOpen is " << (m_bOpen ? 1 : 0));
    if (!m_bOpen)
        return;
    m_bOpen = false;
    try {
        m_device->close(flag);
    } catch (const TwStorageException&) {
        if (!m_bNoException)
            throw;
    }
}

template <class ReadOnce>
int64_t TwURLHandle::readLoop(int64_t count, ReadOnce&& readOnce) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "read, cbSize " << count);
    if (!m_bOpen) {
        TW_LOG_DEBUG2(s_log, "Handle not open, opening.");
        open(true);
    }
    int64_t total = 0;
    int64_t remaining = count;
    while (remaining > 0) {
        int64_t n = -1;
        try {
            n = readOnce(remaining);
        } catch (const TwStorageException&) {
            if (!m_bNoException)
                throw;
            n = -1;
        }
        if (n < 0 || n > remaining) {
            fail(TW_SSTATUS_UNAVAILABLE, u"Read error " + m_url.getText());
            return -1;
        }
        total += n;
        remaining -= n;
        TW_LOG_DEBUG2(s_log, "read " << n << " bytes from device, " << total << " bytes total.");
        if (remaining == 0) {
            TW_LOG_DEBUG2(s_log, "Buffer full, returning " << total);
            return total;
        }
        if (n == 0) {
            TW_LOG_DEBUG2(s_log, "EOF, returning " << total);
            return total;
        }
    }
    return total;
}

int64_t TwURLHandle::read(uint8_t* dest, int64_t count) {
    int64_t done = 0;
    return readLoop(count, [&](int64_t remaining) {
        const int64_t n = m_device->read(dest + done, remaining);
        if (n > 0)
            done += n;
        return n;
    });
}

int64_t TwURLHandle::read(TwBufCursor& writer, int64_t count) {
    return readLoop(count, [&](int64_t remaining) -> int64_t {
        uint8_t* p = nullptr;
        const size_t span = writer.writableSpan(static_cast<size_t>(remaining), &p);
        if (span == 0)
            return 0;
        const int64_t n = m_device->read(p, static_cast<int64_t>(span));
        if (n > 0 && n <= static_cast<int64_t>(span))
            writer.advanceWrite(static_cast<size_t>(n));
        return n;
    });
}

template <class WriteOnce>
static bool writeLoop(TwURLHandle& handle, int64_t count, uint32_t limit, WriteOnce&& writeOnce,
                      const std::function<void(int, const TwString&)>& failWith) {
    uint32_t budget = limit;
    int64_t remaining = count;
    while (remaining > 0) {
        TW_LOG_DEBUG2(s_log, remaining << " bytes left.");
        if (budget == 0) {
            std::ostringstream os;
            os << "write failed - " << limit << " short writes ";
            failWith(TW_SSTATUS_UNAVAILABLE, fromUtf8(os.str()) + handle.getUrl());
            return false;
        }
        --budget;
        const int64_t n = writeOnce(remaining);
        TW_LOG_DEBUG2(s_log, "Wrote " << n << " bytes to device.");
        if (n < 0 || n > remaining) {
            failWith(TW_SSTATUS_UNAVAILABLE, u"Write error " + handle.getUrl());
            return false;
        }
        remaining -= n;
    }
    return true;
}

bool TwURLHandle::write(const uint8_t* src, int64_t count) {
    Guard g(m_lock);
    if (!m_bOpen)
        open(false);
    if (m_bRead) {
        fail(TW_SSTATUS_INTERNAL_ERROR, u"Attempting to write a read-only URL " + m_url.getText());
        return false;
    }
    int64_t done = 0;
    return writeLoop(
        *this, count, m_shortTransferLimit,
        [&](int64_t remaining) -> int64_t {
            int64_t n = -1;
            try {
                n = m_device->write(src + done, remaining);
            } catch (const TwStorageException&) {
                if (!m_bNoException)
                    throw;
            }
            if (n > 0)
                done += n;
            return n;
        },
        [this](int status, const TwString& message) { fail(status, message); });
}

bool TwURLHandle::write(TwBufCursor& reader, int64_t count) {
    Guard g(m_lock);
    if (!m_bOpen)
        open(false);
    if (m_bRead) {
        fail(TW_SSTATUS_INTERNAL_ERROR, u"Attempting to write a read-only URL " + m_url.getText());
        return false;
    }
    return writeLoop(
        *this, count, m_shortTransferLimit,
        [&](int64_t remaining) -> int64_t {
            const uint8_t* p = nullptr;
            const size_t span = reader.readableSpan(static_cast<size_t>(remaining), &p);
            if (span == 0)
                return 0;  // the reader is drained: a short write
            int64_t n = -1;
            try {
                n = m_device->write(p, static_cast<int64_t>(span));
            } catch (const TwStorageException&) {
                if (!m_bNoException)
                    throw;
            }
            if (n > 0 && n <= static_cast<int64_t>(span))
                reader.advanceRead(static_cast<size_t>(n));
            return n;
        },
        [this](int status, const TwString& message) { fail(status, message); });
}

int64_t TwURLHandle::length() {
    if (!m_bOpen) {
        TW_LOG_DEBUG2(s_log, "Handle not open, opening.");
        open(true);
    }
    try {
        return m_device->length();
    } catch (const TwStorageException&) {
        if (!m_bNoException)
            throw;
        return -1;
    }
}

int64_t TwURLHandle::size() {
    try {
        return m_device->size();
    } catch (const TwStorageException&) {
        if (!m_bNoException)
            throw;
        return -1;
    }
}

bool TwURLHandle::getLastModifiedAndSize(int64_t& size, int64_t& modified) {
    try {
        return m_device->getLastModifiedAndSize(size, modified);
    } catch (const TwStorageException&) {
        if (!m_bNoException)
            throw;
        return false;
    }
}

void TwURLHandle::getInfo(TwURLInfo& info) {
    try {
        m_device->getInfo(info);
    } catch (const TwStorageException&) {
        if (!m_bNoException)
            throw;
    }
}

void TwURLHandle::setDeviceText(const char* text) { m_device->setText(text); }

bool TwURLHandle::copy(TwURLHandle& source, TwURLHandle& target) {
    if (!source.open(true))
        return false;
    if (!target.open(false))
        return false;
    const int64_t kPiece = 1048576;
    std::vector<uint8_t> buffer(static_cast<size_t>(kPiece));
    bool written = true;
    int64_t got = source.read(buffer.data(), kPiece);
    while (got > 0) {
        written = target.write(buffer.data(), got);
        if (!written)
            break;
        got = source.read(buffer.data(), kPiece);
    }
    target.close(false);
    source.close(false);
    return got == 0 && written;
}
