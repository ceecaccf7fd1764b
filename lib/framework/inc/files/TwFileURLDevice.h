#pragma once
// The device of "file" URLs: the local file named by the URL's path, opened at a byte offset.
//
// For reading, reading starts at the offset (past the end: the first read gives 0). For writing,
// the offset is where a resumed transfer continues: offset 0 replaces the file with an empty
// one; offset N needs an existing file of exactly N bytes and appends to it. Missing parent
// folders of a file to write are created. Failures of open throw TwStorageException: status 3
// for a file to read that does not exist, status 2 for every other failure (among them a
// missing file to write at a non-zero offset, and a failed seek). Size and time are read from
// the file by its path, so they work on a device that is not open.
#include "TwFileOp.h"
#include "TwURLDevice.h"

class TwFileURLDevice : public TwURLDevice {
public:
    TwFileURLDevice(const TwURL& url, int64_t offset);
    ~TwFileURLDevice() override;

    bool open(bool read) override;
    // Closes the file if it is open; the flag is ignored.
    void close(bool flag) override;
    int64_t read(uint8_t* dest, int64_t count) override;
    int64_t write(const uint8_t* src, int64_t count) override;
    int64_t size() override;
    void getInfo(TwURLInfo& info) override;
    // The whole file's size, whatever the offset.
    int64_t length() override;
    int64_t lastModified() override;
    bool getLastModifiedAndSize(int64_t& size, int64_t& modified) override;

    const TwString& getLocalPath() const { return m_localPath; }

private:
    TwString m_localPath;
    int64_t m_offset;
    TwFileIo m_file;
};
