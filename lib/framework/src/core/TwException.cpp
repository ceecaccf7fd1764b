#include "TwException.h"

#include <ostream>
#include <sstream>
#include <string>

#include "TwLog.h"
#include "TwPlatformError.h"

TwException::TwException(const char16_t* className) : m_className(className ? className : u"") {}

TwException::TwException(const char16_t* className, const TwString& message)
    : m_className(className ? className : u""), m_message(message) {}

std::string TwException::what() const { return toUtf8(m_message); }

void TwException::logThrow(TwLogCategory* category, const char* fileName, int line) const {
    if (!category || category->getEffectiveLevel() < TW_LEVEL_ERROR)
        return;
    try {
        dumpIndent = 0;
        std::ostringstream s;
        s << (fileName ? fileName : "") << ":" << line << " THROW: " << *this;
        category->log(TW_LEVEL_ERROR, s.str());
    } catch (...) {
        // Logging a throw must never throw in its place.
    }
}

std::ostream& operator<<(std::ostream& os, const TwException& e) {
    return os << e.getClassName() << ": " << e.getMessage();
}

TwSysException::TwSysException(int errorNumber)
    : TwException(u"TwSysException", fromUtf8(TwPlatform::errorText(errorNumber))), m_errorNumber(errorNumber) {}

TwSysException::TwSysException(const char16_t* className, int errorNumber)
    : TwException(className, fromUtf8(TwPlatform::errorText(errorNumber))), m_errorNumber(errorNumber) {}

TwNetException::TwNetException() : TwSysException(u"TwNetException", TwPlatform::lastError()) {}

TwNetException::TwNetException(const TwString& message) : TwSysException(u"TwNetException", TwPlatform::lastError()) {
    setMessage(message);
}

TwIncompatibleVersionException::TwIncompatibleVersionException(const TwString& typeName, const TwVersion& found,
                                                               const TwVersion& required)
    : TwException(u"TwIncompatibleVersionException"), m_typeName(typeName), m_found(found), m_required(required) {
    auto number = [](unsigned n) { return fromUtf8(std::to_string(n)); };
    setMessage(u"Incompatible version " + number(found.getMajor()) + u"." + number(found.getMinor()) + u" for type " +
               typeName + u" (requires compatibility with " + number(required.getMajor()) + u"." +
               number(required.getMinor()) + u")");
}

TwIncompatibleVersionException::TwIncompatibleVersionException(const TwString& message, const TwVersion& found)
    : TwException(u"TwIncompatibleVersionException", message), m_found(found) {}

TwMessageException::TwMessageException(int32_t status, const TwString& statusText)
    : TwException(u"TwMessageException", fromUtf8(std::to_string(status)) + u" (" + statusText + u")"),
      m_status(status), m_statusText(statusText) {}
