#pragma once
// Reading a directory through an open handle, a batch of raw entries per system call.
#include <cstddef>
#include <cstdint>
#include <string>

namespace TwPlatform {

class DirectoryStream {
public:
    DirectoryStream() = default;
    ~DirectoryStream();
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;

    // Opens the directory for listing (a link to a directory is followed). 0 or the errno value;
    // a path holding a NUL names nothing and gives EINVAL.
    int open(const std::string& nativePath);
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Fills buffer with the next entries; restart starts again from the first entry. Returns
    // the number of bytes filled, 0 at the end of the listing, or minus the errno value.
    long readBatch(void* buffer, size_t size, bool restart);

    // 0 or the errno value; the handle is gone in either case.
    int close();

    // One entry of a batch: its name (NUL-terminated, inside the buffer), the name's length in
    // bytes, the offset of the next entry from this one, and the kind of file as the directory
    // records it (DT_DIR, DT_LNK, ... of dirent.h; DT_UNKNOWN when the file system does not say).
    struct Entry {
        const char* name = nullptr;
        size_t nameLength = 0;
        size_t nextOffset = 0;
        unsigned char type = 0;
        uint64_t inode = 0;
    };
    // The entry at offset of a batch of `used` bytes; false when none starts there.
    static bool entryAt(const void* buffer, size_t used, size_t offset, Entry& out);

private:
    int m_fd = -1;
};

// Attribute bits (TwPlatformFileInfo.h) from an entry's kind, for an entry whose full status
// could not be read.
uint32_t attributesFromEntryType(unsigned char type);

}  // namespace TwPlatform
