#include "TwURLDevice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>

#include "TwException.h"
#include "TwFileStat.h"
#include "TwFileURLDevice.h"
#include "TwLog.h"
#include "TwPathFunctions.h"
#include "TwPlatformError.h"
#include "TwStorage.h"

TW_LOG_CATEGORY(s_deviceLog, "datastore.url.device");
TW_LOG_CATEGORY(s_fileLog, "datastore.url.device.file");
TW_LOG_CATEGORY(s_handleLog, "datastore.url.handle");

namespace {

template <class... Parts>
TwString text(const Parts&... parts) {
    std::ostringstream os;
    (os << ... << parts);
    return fromUtf8(os.str());
}

[[noreturn]] void fail(int status, const TwString& message) {
    TW_THROW(s_handleLog, TwStorageException(status, message));
}

// 100-nanosecond ticks since 1601-01-01 to seconds since 1970-01-01.
int64_t ticksToUnixSeconds(int64_t ticks) {
    const int64_t kEpochDifference = 116444736000000000LL;
    return (ticks - kEpochDifference) / 10000000LL;
}

// One read or write of at most INT_MAX bytes on an open file, made again while a signal
// interrupts it; a closed file answers -1 with EBADF.
template <class Transfer>
int64_t transferOnce(bool open, int64_t count, Transfer transfer) {
    if (!open) {
        errno = EBADF;
        return -1;
    }
    if (count <= 0)
        return 0;
    const size_t n = static_cast<size_t>(std::min<int64_t>(count, INT_MAX));
    for (;;) {
        const ssize_t done = transfer(n);
        if (done < 0 && errno == EINTR)
            continue;
        return done;
    }
}

}  // namespace

TwURLDevice::~TwURLDevice() = default;

std::unique_ptr<TwURLDevice> TwURLDevice::create(const TwURL& url, int64_t offset, int64_t expectedSize) {
    TW_LOG_DEBUG2(s_deviceLog, "TwURLDevice::create(): url " << url.getText() << ", cSize " << expectedSize
                                                             << ", cOffset " << offset);
    if (url.getScheme() == u"file")
        return std::make_unique<TwFileURLDevice>(url, offset);
    TW_THROW(s_deviceLog, TwStorageException(TW_SSTATUS_INTERNAL_ERROR, u"Unknown URL scheme " + url.getScheme()));
}

// --- The file device ---------------------------------------------------------------------------

TwFileURLDevice::TwFileURLDevice(const TwURL& url, int64_t offset)
    : TwURLDevice(url), m_localPath(url.getPath()), m_offset(offset) {}

TwFileURLDevice::~TwFileURLDevice() { close(true); }

bool TwFileURLDevice::open(bool read) {
    TwFileStat status;
    const int statError = status.stat(m_localPath);
    const TwString quoted = u"\"" + m_localPath + u"\"";
    int flags = TwFileOp::READ_ONLY;
    if (read) {
        if (statError != 0)
            fail(TW_SSTATUS_NOT_FOUND, text("failed stat ", quoted, " with error ", statError));
    } else {
        const size_t cut = m_localPath.find_last_of(u"/\\");
        if (cut == TwString::npos)
            fail(TW_SSTATUS_UNAVAILABLE, text("path ", quoted, " not absolute"));
        if (statError != 0) {
            // A resumed transfer continues a file that must already hold its first bytes: a
            // missing file written from its start would store only the tail.
            if (m_offset != 0)
                fail(TW_SSTATUS_UNAVAILABLE,
                     text("trying to write to offset ", m_offset, " but file ", quoted, " does not exist"));
            const int rc = TwFileOp::mkdir(m_localPath.substr(0, cut), true);
            if (rc != 0 && rc != EEXIST)
                fail(TW_SSTATUS_UNAVAILABLE, text("failed mkdir parent of ", quoted, " with error ", rc));
        } else if (m_offset != 0) {
            if (status.getSize() != m_offset)
                fail(TW_SSTATUS_UNAVAILABLE,
                     text("trying to write to offset ", m_offset, " but file size is ", status.getSize()));
        } else {
            const int rc = TwFileOp::unlink(m_localPath);
            if (rc != 0 && rc != ENOENT)
                fail(TW_SSTATUS_UNAVAILABLE, text("failed unlink ", quoted, " with error ", rc));
        }
        flags = TwFileOp::READ_WRITE | TwFileOp::CREATE;
        if (m_offset != 0) {
            flags |= TwFileOp::APPEND;
            const int64_t now = size();
            if (now != -1 && now != m_offset)
                fail(TW_SSTATUS_UNAVAILABLE,
                     text("Can't append to file at offset ", m_offset, " when file is of size ", now));
            TW_LOG_INFO(s_fileLog, "Appending to file " << m_localPath << " at offset " << m_offset);
        }
    }
    const int rc = TwFileOp::open(m_localPath, m_file, flags);
    if (rc == ENOENT)
        fail(TW_SSTATUS_NOT_FOUND, text("failed stat ", quoted, " with error ", ENOENT));
    if (rc != 0)
        fail(TW_SSTATUS_UNAVAILABLE,
             text("Could not open file ", m_localPath, ": error ", rc, ":  ", TwPlatform::errorText(rc)));
    if (!read)
        return true;
    if (m_offset > 0 && ::lseek(m_file.get(), static_cast<off_t>(m_offset), SEEK_SET) < 0) {
        // Reading from anywhere else would hand out the wrong bytes.
        const int error = errno;
        m_file.close();
        fail(TW_SSTATUS_UNAVAILABLE,
             text("Couldn't seek to offset ", m_offset, " in ", quoted, ": ", TwPlatform::errorText(error)));
    }
    return true;
}

void TwFileURLDevice::close(bool) {
    if (m_file.isOpen())
        m_file.close();
}

int64_t TwFileURLDevice::read(uint8_t* dest, int64_t count) {
    return transferOnce(m_file.isOpen(), count, [&](size_t n) { return ::read(m_file.get(), dest, n); });
}

int64_t TwFileURLDevice::write(const uint8_t* src, int64_t count) {
    return transferOnce(m_file.isOpen(), count, [&](size_t n) { return ::write(m_file.get(), src, n); });
}

bool TwFileURLDevice::getLastModifiedAndSize(int64_t& size, int64_t& modified) {
    TwFileStat status;
    if (status.stat(m_localPath) != 0) {
        size = -1;
        modified = 0;
        return false;
    }
    size = status.getSize();
    modified = ticksToUnixSeconds(status.getLastWriteTime());
    return true;
}

int64_t TwFileURLDevice::size() {
    int64_t size = -1;
    int64_t modified = 0;
    getLastModifiedAndSize(size, modified);
    return size;
}

int64_t TwFileURLDevice::length() { return size(); }

int64_t TwFileURLDevice::lastModified() {
    int64_t size = -1;
    int64_t modified = 0;
    getLastModifiedAndSize(size, modified);
    return modified;
}

void TwFileURLDevice::getInfo(TwURLInfo& info) {
    int64_t modified = 0;
    const bool found = getLastModifiedAndSize(info.size, modified);
    info.exists = found;
    info.present = found;
}
