#include "TwAuditDump.h"

#include "TwLog.h"

TW_LOG_CATEGORY(s_auditorLog, "framework.TwAuditor");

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
