#pragma once
// Parses an XML file or text into a DOM document that it keeps alive, and hands out the
// document's root as an element (used as TwXmlFileParser<TwConfigElement>).
//
// Parse errors never leave the parser: they are logged to "framework.file_parser" and the root
// element then stands for nothing (getDocument() is null); the kind and the library's message of
// the last failure stay readable (getError, getErrorMessage) for callers that report it again. Validation and namespace processing
// are off. External DTDs and external entities are never loaded, and entity expansion is
// bounded, whatever the source of the text.
//
// A parser object serves one parse and is used by one thread at a time.
#include <memory>
#include <string>

#include <xercesc/util/XercesDefs.hpp>

#include "TwString.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
class XercesDOMParser;
class HandlerBase;
class SecurityManager;
XERCES_CPP_NAMESPACE_END

// Initialises the XML library once per process (also done before main).
void twInitXmlLibrary();

// The kind of exception that ended a parse.
enum class TwXmlParseError { NONE, XML, DOM, SAX, GENERIC, UNEXPECTED };

template <class T>
class TwXmlFileParser {
public:
    TwXmlFileParser();
    ~TwXmlFileParser();
    TwXmlFileParser(const TwXmlFileParser&) = delete;
    TwXmlFileParser& operator=(const TwXmlFileParser&) = delete;

    // The file name is a local path, absolute or relative to the current directory.
    T* parse(const TwString& fileName);
    T* parseString(const TwString& text);
    XERCES_CPP_NAMESPACE::DOMDocument* getDocument() const { return m_document; }
    const TwString& getFileName() const { return m_fileName; }
    // NONE after a parse that raised nothing.
    TwXmlParseError getError() const { return m_error; }
    // The library's message of that failure (UTF-8; empty for NONE and UNEXPECTED).
    const std::string& getErrorMessage() const { return m_errorMessage; }

private:
    void newParser();

    TwString m_fileName;
    TwXmlParseError m_error = TwXmlParseError::NONE;
    std::string m_errorMessage;
    T m_root;
    XERCES_CPP_NAMESPACE::DOMDocument* m_document = nullptr;
    std::unique_ptr<XERCES_CPP_NAMESPACE::SecurityManager> m_security;
    std::unique_ptr<XERCES_CPP_NAMESPACE::XercesDOMParser> m_parser;
    std::unique_ptr<XERCES_CPP_NAMESPACE::HandlerBase> m_errorHandler;
};
