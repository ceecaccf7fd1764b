#pragma once
// Reads the data behind a URL. Only "file" URLs have a device: "file:///home/u/x" is the local
// file "/home/u/x". A handle is made for one read from a start offset; it opens its device on
// first use. With the no-exception flag set, storage failures are reported by the results
// instead of TwStorageException.
#include <cstdint>
#include <memory>

#include "TwString.h"

class TwBufCursor;

class TwURLHandle {
public:
    // expectedSize -1 when unknown.
    TwURLHandle(const TwString& url, int64_t offset, int64_t expectedSize, bool noException);
    ~TwURLHandle();
    TwURLHandle(const TwURLHandle&) = delete;
    TwURLHandle& operator=(const TwURLHandle&) = delete;

    // Opens the data for reading at the start offset; false when it cannot be opened.
    bool open();
    bool isOpen() const;
    void close(int flag = 0);

    // Reads up to count bytes into the writer's current free span (opening the handle first
    // when it is not open) and advances the writer. Returns the bytes read, 0 at the end of
    // the data, -1 on a read error. Throws TwStorageException when the data cannot be opened,
    // unless the no-exception flag is set (then -1).
    int64_t read(TwBufCursor& writer, uint64_t count, int flag = 0);
    // The size of the whole data behind the handle (opening it when needed); -1 on failure
    // with the no-exception flag set, else TwStorageException.
    int64_t peekSize();
    // The data's size in bytes and its modification time in seconds since 1970 (from the open
    // device, else from the file itself); false when the data cannot be examined.
    bool getLastModifiedAndSize(int64_t& size, int64_t& modified);

    const TwString& getUrl() const { return m_url; }
    // The local path of a "file" URL, empty for any other scheme.
    static std::string filePath(const TwString& url);

private:
    void fail(int status, const TwString& message);

    struct Device;
    TwString m_url;
    int64_t m_offset;
    int64_t m_expectedSize;
    bool m_bNoException;
    std::unique_ptr<Device> m_device;
};
