#include "TwAuditDump.h"

#include <cerrno>

#include "TwFileAppender.h"
#include "TwFileOp.h"
#include "TwLog.h"
#include "TwPlatformSystem.h"
#include "TwVersion.h"

TW_LOG_CATEGORY(s_auditorLog, "framework.TwAuditor");

TwAuditDump::TwAuditDump() = default;

TwAuditDump::~TwAuditDump() {
    if (!m_appender)
        return;
    endElement();
    m_appender.reset();
}

bool TwAuditDump::open(const TwString& path) {
    TwString parent;
    if (!getParentPath(path, parent))
        return false;
    const int r = TwFileOp::mkdir(parent, true);
    if (r != 0 && r != EEXIST)
        return false;
    try {
        auto appender = std::make_unique<TwFileAppender>(path, 0, 0);
        // The appender logs a file it cannot open and goes on without one: that is no dump.
        if (appender->getSizeWritten() < 0)
            return false;
        m_appender = std::move(appender);
    } catch (...) {
        return false;
    }
    m_line << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    flushLine();
    startElement("audit");
    attribute("version", TwVersion::getBuildVersion());
    TwString now;
    currentTimeText(now, "%m/%d/%y %H:%M:%S", false);
    attribute("time", now);
    TwPlatform::SystemName os;
    if (TwPlatform::systemName(os) == 0) {
        startElement("os");
        attribute("sysname", os.sysname);
        attribute("nodename", os.nodename);
        attribute("release", os.release);
        attribute("version", os.version);
        attribute("machine", os.machine);
        endElement();
    }
    return true;
}

void TwAuditDump::startElement(const std::string& name) {
    if (!m_current.empty()) {
        m_line << ">";
        flushLine();
        m_stack.push_back(m_current);
    }
    m_current = name;
    for (size_t i = 0; i < m_stack.size(); ++i)
        m_line << "  ";
    m_line << "<" << name;
    m_noAttributeYet = true;
}

void TwAuditDump::writeAttribute(const std::string& name, const std::string& text) {
    m_line << " " << name << "=\"";
    for (char c : text) {
        switch (c) {
        case '&': m_line << "&amp;"; break;
        case '<': m_line << "&lt;"; break;
        case '>': m_line << "&gt;"; break;
        case '\'': m_line << "&apos;"; break;
        case '"': m_line << "&quot;"; break;
        default: m_line << c; break;
        }
    }
    m_line << "\"";
    m_noAttributeYet = false;
}

void TwAuditDump::endElement() {
    if (!m_current.empty()) {
        m_current.clear();
        if (!m_noAttributeYet) {
            m_line << " />";
            flushLine();
        } else {
            // Neither attributes nor children: the element is left out.
            m_line.str(std::string());
            m_line.clear();
        }
    } else if (!m_stack.empty()) {
        for (size_t i = 1; i < m_stack.size(); ++i)
            m_line << "  ";
        m_line << "</" << m_stack.back() << ">";
        m_stack.pop_back();
        flushLine();
    }
    m_noAttributeYet = true;
}

void TwAuditDump::flushLine() {
    m_line << "\n";
    if (m_appender)
        m_appender->append(m_line.str());
    m_line.str(std::string());
    m_line.clear();
}

TwDirAuditDump::TwDirAuditDump(TwAuditDump* dump) : TwRecursiveDirectoryScanner(kMaxDepth, DIRS_BEFORE), m_dump(dump) {}

void TwDirAuditDump::dumpRoot(const TwString& path) {
    m_dump->startElement("fsroot");
    m_dump->attribute("path", path);
    TwFileStat st;
    const int s = st.stat(path);
    if (s != 0) {
        onError(path, s);
    } else {
        st.audit(*m_dump);
        if (st.isDirectory())
            scan(path);
    }
    m_dump->endElement();
}

void TwDirAuditDump::onEntry(const TwString& fullPath, const TwFileStat& stat) {
    m_dump->startElement("file");
    m_dump->attribute("path", fullPath);
    stat.audit(*m_dump);
    m_dump->endElement();
}

void TwDirAuditDump::onError(const TwString& path, int status) {
    m_dump->startElement("error");
    m_dump->attribute("path", path);
    // The status of the failed call: the thread's last error may since belong to another call.
    m_dump->attribute("errno", status);
    m_dump->attribute("err", systemErrorText(status));
    m_dump->endElement();
}

void TwDirAuditDump::onMaxDepth(const TwString& path) {
    m_dump->startElement("error");
    m_dump->attribute("path", path);
    m_dump->attribute("err", "interrupting scan at max depth, possible fs loop");
    m_dump->attribute("max_depth", kMaxDepth);
    m_dump->endElement();
}

void TwFileStat::audit(TwAuditDump& dump) const {
    TwString created, modified;
    if (m_kind != KIND_EMPTY) {
        formatFileTime(created, fileTimeToSeconds(m_info.creationTime), "%m/%d/%y %H:%M:%S", false);
        formatFileTime(modified, fileTimeToSeconds(m_info.lastWriteTime), "%m/%d/%y %H:%M:%S", false);
    }
    dump.attribute("created", created);
    dump.attribute("modified", modified);
    dump.attribute("size", getSize());
    dump.attribute("ino", getFileId());
    dump.attribute("attr", fileAttributesToString(getAttributes()));
}


TwAuditor::TwAuditor(const TwString& title, int flags) : m_flags(flags) { m_summary << title << ":"; }

TwAuditor::TwAuditor(int flags) : m_flags(flags) {}

bool TwAuditor::check(bool passed, const TwString& what, const TwString& detail) {
    std::ostringstream text;
    text << "Test " << (passed ? "passed" : "FAILED") << " [" << what << "]";
    if (!passed && !detail.empty())
        text << "[" << detail << "]";
    TW_LOG_DEBUG2(s_auditorLog, text.str());
    if ((m_flags & RECORD_PASSED) || !passed) {
        if (m_flags & EACH_ON_OWN_LINE)
            m_summary << "\n  ";
        else if (m_recorded)
            m_summary << " ";
        m_summary << text.str();
        m_recorded = true;
        m_allPassed = m_allPassed && passed;
    }
    return passed;
}
