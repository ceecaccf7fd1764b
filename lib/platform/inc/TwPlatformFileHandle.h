#pragma once
// An open file of the operating system, and the file calls that act on a name.
//
// Paths are UTF-8. Results are errno values (0 for success). An open file may be renamed or
// deleted by name while it is open (the holder keeps writing to the renamed file).
#include <cstddef>
#include <cstdint>
#include <string>

namespace TwPlatform {

class FileHandle {
public:
    // Open flags, in the numbering callers pass through the framework's file operations.
    enum : int {
        OPEN_READ_ONLY = 0x0,
        OPEN_WRITE_ONLY = 0x1,
        OPEN_READ_WRITE = 0x2,
        OPEN_APPEND = 0x8,
        OPEN_CREATE = 0x100,
        OPEN_TRUNCATE = 0x200,
        OPEN_EXCLUSIVE = 0x400,
    };

    FileHandle() = default;
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Closes any file held, then opens the path. A created file gets mode 0666 less the umask.
    // Returns 0, or the error number with the object left without a handle.
    int open(const std::string& path, int flags);
    void close();

    // The descriptor, -1 when no file is open.
    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // The path of the last open call.
    const std::string& path() const { return m_path; }

    // Writes every byte (retrying short writes); 0 or the error number.
    int write(const void* data, size_t length);
    // Reads up to length bytes: the count, 0 at the end, -1 on failure (errno set).
    long read(void* data, size_t length);
    // Moves the position to the end: the new position, -1 on failure (errno set).
    int64_t seekToEnd();
    // Writes the file's buffered data to the disk; 0 or the error number.
    int sync();
    // Cuts or extends the file to length bytes; 0 or the error number.
    int truncate(int64_t length);

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace TwPlatform
