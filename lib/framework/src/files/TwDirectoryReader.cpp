#include "TwDirectoryReader.h"

#include <cerrno>
#include <cstring>

#include "TwLog.h"
#include "TwPlatformError.h"
#include "TwSystemPath.h"

TW_LOG_CATEGORY(s_log, "framework.stat");

TwDirectoryReader::TwDirectoryReader(const TwString& directoryPath) : m_directory(directoryPath) {}

TwDirectoryReader::~TwDirectoryReader() { close(); }

bool TwDirectoryReader::readBatch(bool restart) {
    std::memset(m_buffer, 0, sizeof m_buffer);
    const long n = m_handle.readBatch(m_buffer, sizeof m_buffer, restart);
    m_current = 0;
    if (n >= 0) {
        m_used = static_cast<size_t>(n);
        m_hasCurrent = n > 0;
        return true;
    }
    m_used = 0;
    m_hasCurrent = false;
    m_readError = static_cast<int>(-n);
    TW_LOG_ERROR(s_log, "GetFileInformationByHandleEx (buffer size: " << kBufferSize << ") failed with error "
                                                                      << m_readError << ": "
                                                                      << systemErrorText(m_readError));
    TwPlatform::setLastError(m_readError);
    return false;
}

bool TwDirectoryReader::advance(int& status) {
    for (;;) {
        status = 0;
        if (!m_hasCurrent)
            return false;
        TwPlatform::DirectoryStream::Entry entry;
        if (!TwPlatform::DirectoryStream::entryAt(m_buffer, m_used, m_current, entry)) {
            m_hasCurrent = false;
            return false;
        }
        const bool dots = (entry.nameLength == 1 && entry.name[0] == '.') ||
                          (entry.nameLength == 2 && entry.name[0] == '.' && entry.name[1] == '.');
        bool vanished = false;
        if (!dots) {
            decodeUtf8(entry.name, entry.nameLength, m_name);
            TwPlatform::FileInfo info;
            const int r = TwPlatform::statEntry(m_handle.fd(), entry.name, info);
            if (r == ENOENT) {
                // Removed between the listing and the status: it is no longer there.
                vanished = true;
            } else if (r != 0) {
                // Listed but not readable: report what the listing itself knows.
                info = TwPlatform::FileInfo();
                info.attributes = TwPlatform::attributesFromEntryType(entry.type);
                info.fileId = static_cast<int64_t>(entry.inode);
            }
            m_stat.setFromDirectoryEntry(info);
        }
        // Move on before the entry is handed out, so that the next batch is read in time.
        m_current += entry.nextOffset;
        if (m_current >= m_used && !readBatch(false)) {
            status = m_readError;
            return false;
        }
        if (!dots && !vanished)
            return true;
    }
}

int TwDirectoryReader::open() {
    if (m_handle.isOpen())
        close();
    std::string path;
    if (!toSystemPath(makeLongPath(m_directory), path))
        return EINVAL;
    int r = m_handle.open(path);
    if (r != 0)
        return r;
    if (!readBatch(true))
        return m_readError;
    TwPlatform::setLastError(0);
    int status = 0;
    m_empty = !advance(status);
    return status;
}

bool TwDirectoryReader::next(int& status) {
    status = 0;
    if (!m_started) {
        m_started = true;
        return !m_empty;
    }
    m_fullPath.clear();
    return advance(status);
}

const TwString& TwDirectoryReader::getFullPath() {
    if (m_fullPath.empty())
        joinPath(m_directory, m_name, m_fullPath);
    return m_fullPath;
}

void TwDirectoryReader::close() {
    if (!m_handle.isOpen())
        return;
    const int r = m_handle.close();
    if (r != 0)
        TW_LOG_ERROR(s_log, "failed CloseHandle \"" << m_directory << "\" with error " << r << ": "
                                                    << systemErrorText(r));
}

TwRecursiveDirectoryScanner::TwRecursiveDirectoryScanner(int maxDepth, int directoryMode)
    : m_maxDepth(maxDepth), m_mode(directoryMode) {}

TwRecursiveDirectoryScanner::~TwRecursiveDirectoryScanner() = default;

void TwRecursiveDirectoryScanner::pushDirectory(const TwString& path) {
    auto reader = std::make_unique<TwDirectoryReader>(path);
    const int s = reader->open();
    if (s != 0) {
        onError(path, s);
        return;
    }
    if (m_stack.size() > static_cast<size_t>(m_maxDepth < 0 ? 0 : m_maxDepth)) {
        onMaxDepth(path);
        return;
    }
    m_stack.push_back(std::move(reader));
}

void TwRecursiveDirectoryScanner::scan(const TwString& root) {
    pushDirectory(root);
    while (!m_stack.empty()) {
        TwDirectoryReader& reader = *m_stack.back();
        int status = 0;
        if (reader.next(status)) {
            const uint32_t attr = reader.getStat().getAttributes();
            const bool dir = (attr & TwPlatform::FILE_ATTR_DIRECTORY) && !(attr & TwPlatform::FILE_ATTR_REPARSE_POINT);
            if (!dir || m_mode == DIRS_BEFORE)
                onEntry(reader.getFullPath(), reader.getStat());
            if (dir)
                pushDirectory(reader.getFullPath());
        } else {
            m_stack.pop_back();
            if (m_mode == DIRS_AFTER && !m_stack.empty()) {
                TwDirectoryReader& parent = *m_stack.back();
                onEntry(parent.getFullPath(), parent.getStat());
            }
        }
    }
}
