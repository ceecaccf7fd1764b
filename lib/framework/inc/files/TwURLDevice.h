#pragma once
// The device behind a URL scheme: opens, reads, writes, measures and closes the data of one URL
// for its TwURLHandle. Devices have no lock: only their handle uses them, under its own lock.
// Every failure of open throws TwStorageException; read and write report failures as -1 with
// errno set. The only device is TwFileURLDevice, for "file".
#include <cstdint>
#include <memory>
#include <string>

#include "TwURL.h"

// What getInfo reports; callers preset the size to -1 and both flags to false.
struct TwURLInfo {
    int64_t size = -1;
    bool exists = false;
    // The file device sets it equal to exists.
    bool present = false;
};

class TwURLDevice {
public:
    explicit TwURLDevice(const TwURL& url) : m_url(url) {}
    virtual ~TwURLDevice();
    TwURLDevice(const TwURLDevice&) = delete;
    TwURLDevice& operator=(const TwURLDevice&) = delete;

    // read true opens for reading, false for writing.
    virtual bool open(bool read) = 0;
    // The flag is the handle's close flag, passed through.
    virtual void close(bool flag) = 0;
    // Reads up to count bytes into dest: the count read, 0 at the end of the data, -1 on failure.
    virtual int64_t read(uint8_t* dest, int64_t count) = 0;
    // Writes up to count bytes from src: the count written, -1 on failure.
    virtual int64_t write(const uint8_t* src, int64_t count) = 0;
    // The size of the data, -1 when it cannot be determined.
    virtual int64_t size() = 0;
    virtual void getInfo(TwURLInfo& info) = 0;
    // The bytes a reader of the device receives.
    virtual int64_t length() = 0;
    // Seconds since 1970, 0 when it cannot be determined.
    virtual int64_t lastModified() = 0;
    virtual bool getLastModifiedAndSize(int64_t& size, int64_t& modified) = 0;

    // A text the storage layer hands every handle before use; kept, not interpreted.
    void setText(const char* text) { m_text = text ? text : ""; }
    const std::string& getText() const { return m_text; }
    const TwURL& getURL() const { return m_url; }

    // The device of the URL's scheme, owned by the caller: "file" (exactly, case-sensitive)
    // gives a TwFileURLDevice at the offset; any other scheme throws TwStorageException status 1
    // "Unknown URL scheme <scheme>". The expected size is only logged.
    static std::unique_ptr<TwURLDevice> create(const TwURL& url, int64_t offset, int64_t expectedSize);

private:
    TwURL m_url;
    std::string m_text;
};
