#pragma once
// Audit dumps: XML files that describe the program's state for a support case, the writer of
// directory trees into them, and the collector of self-check results.
#include <cstdint>
#include <deque>
#include <memory>
#include <sstream>
#include <string>

#include "TwDirectoryReader.h"
#include "TwString.h"

class TwFileAppender;

// Writes one dump file, an element per line with two blanks of indentation per level. An
// element without attributes or children leaves no line. A dump is written by one thread.
class TwAuditDump {
public:
    TwAuditDump();
    // Closes the open elements (the "audit" element last) and the file.
    ~TwAuditDump();
    TwAuditDump(const TwAuditDump&) = delete;
    TwAuditDump& operator=(const TwAuditDump&) = delete;

    // Creates the file (and its missing directories), writes the XML declaration and opens the
    // "audit" element with the version, the time and the system's description. False when the
    // file cannot be created; only the destructor may be called then.
    bool open(const TwString& path);

    void startElement(const std::string& name);
    // Writes the value with its stream operator, XML-escaped; the name is written as it is.
    template <class T>
    void attribute(const std::string& name, const T& value) {
        m_value << value;
        writeAttribute(name, m_value.str());
        m_value.str(std::string());
        m_value.clear();
    }
    template <class T, class D>
    void attributeIfNotDefault(const std::string& name, const T& value, const D& defaultValue) {
        if (!(value == defaultValue))
            attribute(name, value);
    }
    void endElement();
    // Ends the line being built and hands it to the file.
    void flushLine();

private:
    void writeAttribute(const std::string& name, const std::string& text);

    std::unique_ptr<TwFileAppender> m_appender;
    std::ostringstream m_line;
    std::ostringstream m_value;
    std::string m_current;
    bool m_noAttributeYet = true;
    std::deque<std::string> m_stack;
};

// Writes a file or a directory tree as an "fsroot" element with a "file" element per entry
// (directories before their content) and "error" elements for what could not be read.
class TwDirAuditDump : public TwRecursiveDirectoryScanner {
public:
    static constexpr int kMaxDepth = 100;

    explicit TwDirAuditDump(TwAuditDump* dump);
    void dumpRoot(const TwString& path);

protected:
    void onEntry(const TwString& fullPath, const TwFileStat& stat) override;
    void onError(const TwString& path, int status) override;
    void onMaxDepth(const TwString& path) override;

private:
    TwAuditDump* m_dump;
};

// Collects the results of self-checks into a summary.
class TwAuditor {
public:
    enum : int {
        EACH_ON_OWN_LINE = 1,  // every recorded result on a line of its own, two blanks in
        RECORD_PASSED = 2,     // passed checks are recorded too, not only failed ones
    };

    // The summary begins with the title and ":".
    TwAuditor(const TwString& title, int flags);
    explicit TwAuditor(int flags);

    // Records "Test passed [what]" or "Test FAILED [what][detail]" (the detail when one is
    // given); returns passed.
    bool check(bool passed, const TwString& what, const TwString& detail = TwString());
    // Whether every check so far passed.
    bool passed() const { return m_allPassed; }
    TwString summary() const { return fromUtf8(m_summary.str()); }

private:
    bool m_allPassed = true;
    int m_flags;
    std::ostringstream m_summary;
    bool m_recorded = false;
};
