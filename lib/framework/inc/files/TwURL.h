#pragma once
// A parsed URL of stored data: "<scheme>://<host><path>". Nothing is decoded (no percent
// escapes, ports, user parts, queries or fragments) and the scheme keeps its case:
//     "file://host/dir/f"  scheme "file", host "host", path "/dir/f"
//     "file:///home/u/x"   scheme "file", host "",     path "/home/u/x"
//     "file://host"        scheme "file", host "host", path ""
// The path is kept exactly as written: a path such as "/a:/b" is a POSIX path here, not a drive.
// Parse failures throw TwStorageException with status 1 ("Empty URL", "Protocol doesn't exist
// for <url>", "Punctuation missing for <url>").
#include "TwPath.h"
#include "TwString.h"

class TwURL {
public:
    TwURL() = default;
    // Stores the text and parses it; a parse failure throws out of the constructor.
    TwURL(const TwString& text);  // NOLINT: a storage key converts to its URL
    TwURL(const char16_t* text);  // NOLINT
    // The file-scheme storage key of a local path (buildFileStorageKey),
    // parsed; a path the provider refuses leaves the text empty and fails with "Empty URL".
    explicit TwURL(const TwPath& localPath);

    // True at once when already parsed; otherwise parses and sets the parsed flag.
    bool parse();

    const TwString& getText() const { return m_text; }
    const TwString& getScheme() const { return m_scheme; }
    const TwString& getHost() const { return m_host; }
    const TwString& getPath() const { return m_path; }
    bool isParsed() const { return m_bParsed; }

private:
    [[noreturn]] void fail(const TwString& message);

    TwString m_text;
    bool m_bParsed = false;
    TwString m_scheme;
    TwString m_host;
    TwString m_path;
};
