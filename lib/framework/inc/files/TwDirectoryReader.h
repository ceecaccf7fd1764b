#pragma once
// Listing one directory in batches, and walking a tree depth first.
#include <deque>
#include <memory>

#include "TwFileStat.h"
#include "TwPlatformDir.h"
#include "TwString.h"

// Lists one directory once. Each entry comes with its status; "." and ".." are left out.
class TwDirectoryReader {
public:
    static constexpr size_t kBufferSize = 8192;

    explicit TwDirectoryReader(const TwString& directoryPath);
    ~TwDirectoryReader();
    TwDirectoryReader(const TwDirectoryReader&) = delete;
    TwDirectoryReader& operator=(const TwDirectoryReader&) = delete;

    // 0 on success (an empty directory too), else the errno value of the failing call.
    int open();
    // True when an entry is current (status 0); false at the end (status 0) or after a failed
    // read (status set).
    bool next(int& status);
    void close();

    const TwString& getDirectoryPath() const { return m_directory; }
    const TwString& getName() const { return m_name; }
    const TwFileStat& getStat() const { return m_stat; }
    // The directory path joined with the current entry's name.
    const TwString& getFullPath();

private:
    bool readBatch(bool restart);
    bool advance(int& status);

    TwPlatform::DirectoryStream m_handle;
    alignas(8) char m_buffer[kBufferSize];
    size_t m_used = 0;
    size_t m_current = 0;
    bool m_hasCurrent = false;
    int m_readError = 0;
    TwString m_directory;
    TwFileStat m_stat;
    TwString m_name;
    TwString m_fullPath;
    bool m_started = false;
    bool m_empty = false;
};

// Walks a tree depth first and hands every entry to the subclass. A directory that is a
// symbolic link is handed over as an entry and never entered, so a walk stays inside its root.
class TwRecursiveDirectoryScanner {
public:
    // Directory modes: a directory is reported after its content, before it, or never.
    enum { DIRS_AFTER = 0, DIRS_BEFORE = 1, DIRS_NEVER = 2 };

    // maxDepth: the largest number of open directories at which one more may still be entered.
    TwRecursiveDirectoryScanner(int maxDepth, int directoryMode);
    virtual ~TwRecursiveDirectoryScanner();
    TwRecursiveDirectoryScanner(const TwRecursiveDirectoryScanner&) = delete;
    TwRecursiveDirectoryScanner& operator=(const TwRecursiveDirectoryScanner&) = delete;

    // Walks the tree below root (root itself is not reported).
    void scan(const TwString& root);
    void pushDirectory(const TwString& path);

protected:
    virtual void onEntry(const TwString& fullPath, const TwFileStat& stat) = 0;
    virtual void onError(const TwString& path, int status) = 0;
    virtual void onMaxDepth(const TwString& path) = 0;

private:
    std::deque<std::unique_ptr<TwDirectoryReader>> m_stack;
    int m_maxDepth;
    int m_mode;
};
