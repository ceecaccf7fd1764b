#pragma once
// One open-or-closed view of the data behind a URL, reached through the TwURLDevice of the URL's
// scheme (TwFileURLDevice for "file://..."). Opened for reading or for writing at the offset
// given at construction; read, write and length open a closed handle themselves (read and
// length for reading, write for writing). A closed handle may be opened again; destroying an
// open handle closes it.
//
// With the no-exception flag set the handle catches its device's TwStorageException and reports
// failures by its results (open false, read -1, write false, length and size -1,
// getLastModifiedAndSize false); its own failures are then logged at error level as the message,
// ", status " and the status. Without it every failure throws TwStorageException: status 1 for a
// write to a handle opened for reading, 2 for read errors, write errors and short writes
// ("write failed - 100 short writes <url>": a write call makes at most 100 device writes).
//
// Open, close, read and write hold the handle's recursive lock for their whole run; the size and
// time queries take none.
#include <cstdint>
#include <memory>
#include <string>

#include "TwRecursiveMutex.h"
#include "TwString.h"
#include "TwURL.h"
#include "TwURLDevice.h"

class TwBufCursor;

class TwURLHandle {
public:
    // The expected size (-1 when unknown) is only logged. A scheme without a device throws out
    // of the constructor whatever the no-exception flag says.
    TwURLHandle(const TwURL& url, int64_t offset, int64_t expectedSize, bool noException);
    ~TwURLHandle();
    TwURLHandle(const TwURLHandle&) = delete;
    TwURLHandle& operator=(const TwURLHandle&) = delete;

    // An open handle logs "<url> already opened" and returns true, whatever mode is asked for.
    bool open(bool read = true);
    bool isOpen() const { return m_bOpen; }
    bool isReadMode() const { return m_bRead; }
    void close(bool flag = false);

    // Reads up to count bytes and appends them at the writer (or into dest): the bytes read
    // (fewer only at the end of the data), -1 on a read error with the no-exception flag set.
    int64_t read(TwBufCursor& writer, int64_t count);
    int64_t read(uint8_t* dest, int64_t count);
    // Writes count bytes taken from the reader (or from src); a reader that holds fewer bytes
    // fails after the short-transfer limit. True also for a count of 0.
    bool write(TwBufCursor& reader, int64_t count);
    bool write(const uint8_t* src, int64_t count);

    // The bytes a reader receives (the whole data), opening the handle for reading first.
    int64_t length();
    // Neither opens the handle.
    int64_t size();
    bool getLastModifiedAndSize(int64_t& size, int64_t& modified);
    void getInfo(TwURLInfo& info);

    const TwURL& getURL() const { return m_url; }
    const TwString& getUrl() const { return m_url.getText(); }
    void setDeviceText(const char* text);

    // Copies the whole source into the target in 1 MiB pieces, opening the source for reading and
    // the target for writing and closing both afterwards; true when every byte arrived.
    static bool copy(TwURLHandle& source, TwURLHandle& target);

    // The local path of a "file" URL, empty for any other scheme or a text that does not parse.
    static std::string filePath(const TwString& url);

private:
    // Throws, or with the no-exception flag logs the message and its status.
    void fail(int status, const TwString& message);
    template <class Device>
    int64_t readLoop(int64_t count, Device&& readOnce);

    bool m_bOpen = false;
    bool m_bRead = true;
    bool m_bNoException;
    uint32_t m_shortTransferLimit = 100;
    TwURL m_url;
    std::unique_ptr<TwURLDevice> m_device;
    TwRecursiveMutex m_lock;
};
