#pragma once
// Parses an XML file or text into a DOM document that it keeps alive, and hands out the
// document's root as an element (used as TwXmlFileParser<TwConfigElement>).
//
// Parse errors never leave the parser: they are logged to "framework.file_parser" and the root
// element then stands for nothing (getDocument() is null); the kind and the library's message of
// the last failure stay readable (getError, getErrorMessage) for callers that report it again. Validation and namespace processing
// are off. External DTDs and external entities are never loaded, and entity expansion is
// bounded, whatever the source of the text: in count (the library's expansion limit) and in
// size, for the parser's memory (the expanded text and the tree built from it) may not pass
// kMemoryCap. A text from outside the machine may hold no document type declaration at all,
// so it declares no entities. A path that names anything but a regular file (a FIFO, a device,
// a directory) is refused before it is opened.
//
// A parser object serves one parse and is used by one thread at a time.
#include <cstddef>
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
class TwXmlParseMemory;

// Initialises the XML library once per process (also done before main).
void twInitXmlLibrary();

// The kind of exception that ended a parse.
enum class TwXmlParseError { NONE, XML, DOM, SAX, GENERIC, UNEXPECTED };

template <class T>
class TwXmlFileParser {
public:
    // The most memory the parser's document and buffers may hold at once: configuration texts
    // are kilobytes, and a text that expands past this fails.
    static constexpr size_t kMemoryCap = 32u << 20;

    TwXmlFileParser();
    ~TwXmlFileParser();
    TwXmlFileParser(const TwXmlFileParser&) = delete;
    TwXmlFileParser& operator=(const TwXmlFileParser&) = delete;

    // The file name is a local path, absolute or relative to the current directory.
    T* parse(const TwString& fileName);
    // fromOutside: the text came from outside the machine and may hold no document type
    // declaration.
    T* parseString(const TwString& text, bool fromOutside = false);
    XERCES_CPP_NAMESPACE::DOMDocument* getDocument() const { return m_document; }
    const TwString& getFileName() const { return m_fileName; }
    // NONE after a parse that raised nothing.
    TwXmlParseError getError() const { return m_error; }
    // The library's message of that failure (UTF-8; empty for NONE and UNEXPECTED).
    const std::string& getErrorMessage() const { return m_errorMessage; }

private:
    void newParser(bool fromOutside);

    TwString m_fileName;
    TwXmlParseError m_error = TwXmlParseError::NONE;
    std::string m_errorMessage;
    T m_root;
    XERCES_CPP_NAMESPACE::DOMDocument* m_document = nullptr;
    // Outlives the library parser, whose document and buffers it holds.
    std::unique_ptr<TwXmlParseMemory> m_memory;
    std::unique_ptr<XERCES_CPP_NAMESPACE::SecurityManager> m_security;
    std::unique_ptr<XERCES_CPP_NAMESPACE::XercesDOMParser> m_parser;
    std::unique_ptr<XERCES_CPP_NAMESPACE::HandlerBase> m_errorHandler;
};
