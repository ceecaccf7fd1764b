#pragma once
// The framework's exception family.
//
// An exception is a value with two texts: the class-name text it prints with and a message.
// Every throw goes through TW_THROW, which first writes the THROW line at error level to the
// thrower's log category, so the log shows where each exception was raised.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include "TwString.h"
#include "TwVersion.h"

class TwLogCategory;

// The part of a source path after its last backslash or "/" (the whole path without either).
const char* baseFileName(const char* path);

class TwException {
public:
    explicit TwException(const char16_t* className);
    TwException(const char16_t* className, const TwString& message);

    const TwString& getClassName() const { return m_className; }
    const TwString& getMessage() const { return m_message; }
    void setMessage(const TwString& message) { m_message = message; }
    // The message in UTF-8, for log lines and standard interfaces.
    std::string what() const;

    // Writes "<file>:<line> THROW: <class>: <message>" at error level when the category's
    // effective level is at least error. Never throws.
    void logThrow(TwLogCategory* category, const char* fileName, int line) const;

private:
    TwString m_className;
    TwString m_message;
};

// The stream form: class-name text, ": ", message.
std::ostream& operator<<(std::ostream& os, const TwException& e);

// Logs the throw line and throws the exception by value.
template <class E>
[[noreturn]] void twThrow(TwLogCategory* category, const char* file, int line, const E& e) {
    e.logThrow(category, baseFileName(file), line);
    throw e;
}
#define TW_THROW(category, exception) twThrow((category), __FILE__, __LINE__, exception)

// Declares a class of the family that takes a message and prints with the given text.
#define TW_DECLARE_EXCEPTION(Name, Base, Text)                                  \
    class Name : public Base {                                                  \
    public:                                                                     \
        explicit Name(const TwString& message) : Base(Text, message) {}         \
        Name(const char16_t* className, const TwString& message) : Base(className, message) {} \
    }

class TwIoException : public TwException {
public:
    explicit TwIoException(const TwString& message) : TwException(u"TwIoException", message) {}
};

class TwSysException : public TwException {
public:
    explicit TwSysException(int errorNumber);
    TwSysException(const char16_t* className, int errorNumber);
    int getErrorNumber() const { return m_errorNumber; }

private:
    int m_errorNumber;
};

class TwNetException : public TwSysException {
public:
    // The error number is the current errno.
    TwNetException();
    explicit TwNetException(const TwString& message);
};

class TwFileException : public TwSysException {
public:
    explicit TwFileException(int errorNumber) : TwSysException(u"TwFileException", errorNumber) {}
    TwFileException(const char16_t* className, int errorNumber) : TwSysException(className, errorNumber) {}
};

class TwDatastoreException : public TwException {
public:
    explicit TwDatastoreException(const TwString& message) : TwException(u"TwDatastoreException", message) {}
    TwDatastoreException(const char16_t* className, const TwString& message) : TwException(className, message) {}
};

class TwAuthException : public TwDatastoreException {
public:
    explicit TwAuthException(const TwString& message) : TwDatastoreException(u"TwAuthException", message) {}
    // Turns a lower layer's failure into an authentication failure, keeping its message.
    explicit TwAuthException(const TwException& cause) : TwDatastoreException(u"TwAuthException", cause.getMessage()) {}
};

TW_DECLARE_EXCEPTION(TwVolumeException, TwDatastoreException, u"TwVolumeException");
// These print with their base's text.
TW_DECLARE_EXCEPTION(TwQueryException, TwDatastoreException, u"TwDatastoreException");
TW_DECLARE_EXCEPTION(TwDatabaseException, TwDatastoreException, u"TwDatastoreException");

// The exception of the SQLite record store: a message and a status, SQLite's own result code
// where an SQLite call failed and 0 where the store itself refuses something. It prints with
// its base's text, "TwDatastoreException".
class TwSqliteException : public TwDatabaseException {
public:
    TwSqliteException(const TwString& message, int32_t status) : TwDatabaseException(message), m_status(status) {}
    // The same with the status first.
    TwSqliteException(int32_t status, const TwString& message) : TwDatabaseException(message), m_status(status) {}
    int32_t getStatus() const { return m_status; }
    int32_t getCode() const { return m_status; }

private:
    int32_t m_status;
};

// A schema item of a type the table generator does not know.
class TwSqliteSchemaException : public TwSqliteException {
public:
    TwSqliteSchemaException(const TwString& message, int32_t status) : TwSqliteException(message, status) {}
    TwSqliteSchemaException(int32_t status, const TwString& message) : TwSqliteException(message, status) {}
};

class TwStorageException : public TwDatastoreException {
public:
    TwStorageException(int status, const TwString& message)
        : TwDatastoreException(u"TwStorageException", message), m_status(status) {}
    int getStatus() const { return m_status; }

private:
    int m_status;
};

TW_DECLARE_EXCEPTION(TwDsIdException, TwDatastoreException, u"TwDsIdException");

// Configuration failures; each subclass names itself.
class TwConfigException : public TwException {
public:
    TwConfigException(const char16_t* className, const TwString& message) : TwException(className, message) {}
};

class TwConfigElement;

class TwConfigElementException : public TwConfigException {
public:
    // The message alone.
    explicit TwConfigElementException(const TwString& message)
        : TwConfigException(u"TwConfigElementException", message) {}
    // A failure of an element read: "TwConfigElementException: <file> (<message>)", the file being
    // the last one the process-wide configuration manager loaded. The element is not part of it.
    TwConfigElementException(const TwConfigElement* element, const TwString& message);
    TwConfigElementException(const std::shared_ptr<TwConfigElement>& element, const TwString& message)
        : TwConfigElementException(element.get(), message) {}
};

class TwConfigFileOpenException : public TwConfigException {
public:
    // "File open failed: <file name>".
    explicit TwConfigFileOpenException(const TwString& fileName)
        : TwConfigException(u"TwConfigFileOpenException", u"File open failed: " + fileName) {}
};

class TwInvalidConfigException : public TwConfigException {
public:
    // "<message> (for context '<context>')".
    TwInvalidConfigException(const TwString& message, const TwString& context)
        : TwConfigException(u"TwInvalidConfigException", message + u" (for context '" + context + u"')"),
          m_context(context) {}
    const TwString& getContext() const { return m_context; }

private:
    TwString m_context;
};

// A stored or received item carries a version that the program cannot read.
class TwIncompatibleVersionException : public TwException {
public:
    // "Incompatible version <found major>.<minor> for type <typeName> (requires compatibility
    // with <required major>.<minor>)".
    TwIncompatibleVersionException(const TwString& typeName, const TwVersion& found, const TwVersion& required);
    // The message is the text; the type name is empty and the required version all zeros.
    TwIncompatibleVersionException(const TwString& message, const TwVersion& found);

    const TwString& getTypeName() const { return m_typeName; }
    const TwVersion& getFound() const { return m_found; }
    const TwVersion& getRequired() const { return m_required; }

private:
    TwString m_typeName;
    TwVersion m_found;
    TwVersion m_required;
};

TW_DECLARE_EXCEPTION(TwRecordException, TwException, u"TwRecordException");
TW_DECLARE_EXCEPTION(TwContigBufException, TwException, u"TwContigBufException");

class TwRecordSchemaException : public TwException {
public:
    TwRecordSchemaException(int code, const TwString& message)
        : TwException(u"TwRecordSchemaException", message), m_code(code) {}
    int getCode() const { return m_code; }

private:
    int m_code;
};

// A message that cannot be read: a status and its text; the message is "<status> (<text>)".
class TwMessageException : public TwException {
public:
    TwMessageException(int32_t status, const TwString& statusText);
    int32_t getStatus() const { return m_status; }
    const TwString& getStatusText() const { return m_statusText; }

private:
    int32_t m_status;
    TwString m_statusText;
};

TW_DECLARE_EXCEPTION(TwRefVectorException, TwException, u"TwRefVectorException");
TW_DECLARE_EXCEPTION(TwSearchQueryException, TwException, u"TwSearchQueryException");
TW_DECLARE_EXCEPTION(TwFileKeyFormatException, TwException, u"TwFileKeyFormatException");
TW_DECLARE_EXCEPTION(TwFileProcessingException, TwException, u"TwFileProcessingException");
TW_DECLARE_EXCEPTION(TwFileSaverException, TwException, u"TwFileSaverException");

class TwConflictException : public TwException {
public:
    TwConflictException() : TwException(u"TwConflictException", u"File hash conflict") {}
};

class TwDbMigrationException : public TwException {
public:
    TwDbMigrationException(const TwString& message, const TwString& detail)
        : TwException(u"TwDbMigrationException", message), m_detail(detail) {}
    const TwString& getDetail() const { return m_detail; }

private:
    TwString m_detail;
};

TW_DECLARE_EXCEPTION(TwTestException, TwException, u"TwTestException");
TW_DECLARE_EXCEPTION(TwLifecyleException, TwException, u"TwLifecyleException");
