#include "TwXercesFileParser.h"

#include <cstddef>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <string>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>

#include "TwConfigElement.h"
#include "TwLog.h"
#include "TwPlatformFile.h"

XERCES_CPP_NAMESPACE_USE

TW_LOG_CATEGORY(s_log, "framework.file_parser");

// The memory of one parser object's library parser: its buffers and the document it builds
// (the expanded text included). An allocation that would take what it holds past the cap
// fails with the library's out-of-memory exception, so a text that expands too far fails
// before it takes more. What the library's exceptions need comes from the default manager.
class TwXmlParseMemory : public MemoryManager {
public:
    explicit TwXmlParseMemory(size_t cap) : m_cap(cap) {}
    MemoryManager* getExceptionMemoryManager() override { return XMLPlatformUtils::fgMemoryManager; }
    void* allocate(XMLSize_t size) override {
        if (size > m_cap - m_held) {
            m_capReached = true;
            throw OutOfMemoryException();
        }
        // Each block starts with its size, so that its release knows how much it gives back.
        auto* block = static_cast<size_t*>(::operator new(size + kHeader, std::nothrow));
        if (!block)
            throw OutOfMemoryException();
        *block = size;
        m_held += size;
        return reinterpret_cast<char*>(block) + kHeader;
    }
    void deallocate(void* p) override {
        if (!p)
            return;
        auto* block = reinterpret_cast<size_t*>(static_cast<char*>(p) - kHeader);
        m_held -= *block;
        ::operator delete(block);
    }
    // Whether an allocation was refused for the cap since the last call; clears the flag.
    bool takeCapReached() {
        const bool reached = m_capReached;
        m_capReached = false;
        return reached;
    }

private:
    // Keeps the blocks aligned as the library's own allocations are.
    static constexpr size_t kHeader = alignof(std::max_align_t);
    const size_t m_cap;
    size_t m_held = 0;
    bool m_capReached = false;
};

namespace {

// Internal entities may still expand; this bounds how far (the "billion laughs" document).
const XMLSize_t kEntityExpansionLimit = 10000;

std::once_flag g_xmlInitOnce;

// Log lines are UTF-8.
std::string libraryText(const XMLCh* text) { return text ? toUtf8(text) : std::string(); }

// A parser whose scanner can be told to refuse a document type declaration.
class TwDomParser : public XercesDOMParser {
public:
    using XercesDOMParser::XercesDOMParser;
    void disallowDocumentType() { getScanner()->setDisallowDTD(true); }
};

// Whether the text's prolog holds a document type declaration: after an optional byte-order
// mark, the XML declaration, processing instructions, comments and white space. (The scanner
// refuses one in any case; this only finds it first, to say so plainly.)
bool hasDocumentType(const std::string& text) {
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (;;) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
            ++i;
        if (text.compare(i, 2, "<?") == 0) {
            const size_t end = text.find("?>", i + 2);
            if (end == std::string::npos)
                return false;
            i = end + 2;
        } else if (text.compare(i, 4, "<!--") == 0) {
            const size_t end = text.find("-->", i + 4);
            if (end == std::string::npos)
                return false;
            i = end + 3;
        } else {
            return text.compare(i, 9, "<!DOCTYPE") == 0;
        }
    }
}

// The identifier of in-memory texts, in the library's text form.
const XMLCh* configStringId() {
    static const TwString id = u"Config String";
    return id.c_str();
}

// Runs the XML library's start-up before main, so that its failure is reported at start-up.
struct XmlLibraryStartup {
    XmlLibraryStartup() { twInitXmlLibrary(); }
} s_xmlLibraryStartup;

}  // namespace

void twInitXmlLibrary() {
    std::call_once(g_xmlInitOnce, [] {
        try {
            XMLPlatformUtils::Initialize("en_US");
        } catch (...) {
            std::cout << "Xerces failed to initialize" << std::endl;
        }
    });
}

template <class T>
TwXmlFileParser<T>::TwXmlFileParser() {
    twInitXmlLibrary();
}

template <class T>
TwXmlFileParser<T>::~TwXmlFileParser() {
    m_errorHandler.reset();
    m_parser.reset();
    m_document = nullptr;
}

template <class T>
void TwXmlFileParser<T>::newParser(bool fromOutside) {
    m_document = nullptr;
    m_root.setNode(nullptr);
    if (!m_memory)
        m_memory = std::make_unique<TwXmlParseMemory>(kMemoryCap);
    m_memory->takeCapReached();
    auto parser = std::make_unique<TwDomParser>(nullptr, m_memory.get());
    if (fromOutside)
        parser->disallowDocumentType();
    m_parser = std::move(parser);
    // Fatal errors become SAXParseExceptions; errors and warnings are ignored.
    m_errorHandler = std::make_unique<HandlerBase>();
    if (!m_security) {
        m_security = std::make_unique<SecurityManager>();
        m_security->setEntityExpansionLimit(kEntityExpansionLimit);
    }
    m_parser->setValidationScheme(XercesDOMParser::Val_Never);
    m_parser->setDoNamespaces(false);
    m_parser->setExitOnFirstFatalError(false);
    m_parser->setErrorHandler(m_errorHandler.get());
    // No document may make the parser read another file or address.
    m_parser->setLoadExternalDTD(false);
    m_parser->setDisableDefaultEntityResolution(true);
    m_parser->setSecurityManager(m_security.get());
}

namespace {

template <class Run>
void guarded(const std::string& source, TwXmlParseMemory& memory, TwXmlParseError& error, std::string& message,
             Run run) {
    error = TwXmlParseError::NONE;
    message.clear();
    try {
        run();
    } catch (const OutOfMemoryException&) {
        error = TwXmlParseError::GENERIC;
        if (memory.takeCapReached()) {
            message = "it expands past the cap of " + std::to_string(TwXmlFileParser<TwConfigElement>::kMemoryCap) +
                      " bytes of parser memory";
            TW_LOG_ERROR(s_log, "Refused " << source << ": " << message);
        } else {
            message = "out of memory";
            TW_LOG_ERROR(s_log, "Xerces ran out of memory parsing:" << source);
        }
    } catch (const XMLException& e) {
        error = TwXmlParseError::XML;
        message = libraryText(e.getMessage());
        TW_LOG_ERROR(s_log, "Xerces xml exception parsing:" << source << " : " << message);
    } catch (const DOMException& e) {
        error = TwXmlParseError::DOM;
        message = libraryText(e.getMessage());
        TW_LOG_ERROR(s_log, "Xerces dom exception parsing:" << source << " : " << message);
    } catch (const SAXException& e) {
        error = TwXmlParseError::SAX;
        message = libraryText(e.getMessage());
        TW_LOG_ERROR(s_log, "Xerces sax exception parsing:" << source << " : " << message);
    } catch (const std::exception& e) {
        error = TwXmlParseError::GENERIC;
        message = e.what();
        TW_LOG_ERROR(s_log, "Xerces parsing threw generic exception parsing:" << source << " : " << message);
    } catch (...) {
        error = TwXmlParseError::UNEXPECTED;
        TW_LOG_ERROR(s_log, "Xerces parsing threw unexpected exception parsing" << source << " : ");
    }
}

}  // namespace

template <class T>
T* TwXmlFileParser<T>::parse(const TwString& fileName) {
    m_fileName = fileName;
    m_document = nullptr;
    m_root.setNode(nullptr);
    // Opening a FIFO for reading waits for a writer, and a device may do anything: only a
    // regular file is read. A path that names nothing is left to the library to report.
    TwPlatform::FileStatus status;
    if (TwPlatform::fileStatus(toSystemUtf8(fileName), status) == 0 && status.type != TwPlatform::FileStatus::FILE) {
        m_error = TwXmlParseError::GENERIC;
        m_errorMessage = "not a regular file";
        TW_LOG_ERROR(s_log, "Refused " << fileName << ": " << m_errorMessage);
        return &m_root;
    }
    if (!m_memory)
        m_memory = std::make_unique<TwXmlParseMemory>(kMemoryCap);
    guarded(toUtf8(fileName), *m_memory, m_error, m_errorMessage, [&] {
        newParser(false);
        m_parser->parse(fileName.c_str());
        m_document = m_parser->getDocument();
        m_root.setNode(m_document ? m_document->getDocumentElement() : nullptr);
    });
    return &m_root;
}

template <class T>
T* TwXmlFileParser<T>::parseString(const TwString& text, bool fromOutside) {
    const std::string bytes = toUtf8(text);
    if (fromOutside && hasDocumentType(bytes)) {
        m_document = nullptr;
        m_root.setNode(nullptr);
        m_error = TwXmlParseError::GENERIC;
        m_errorMessage = "a configuration text from outside may not hold a document type declaration (<!DOCTYPE>)";
        TW_LOG_ERROR(s_log, "Refused Config String: " << m_errorMessage);
        return &m_root;
    }
    if (!m_memory)
        m_memory = std::make_unique<TwXmlParseMemory>(kMemoryCap);
    guarded("Config String", *m_memory, m_error, m_errorMessage, [&] {
        MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), configStringId(),
                                false);
        newParser(fromOutside);
        m_parser->parse(input);
        m_document = m_parser->getDocument();
        m_root.setNode(m_document ? m_document->getDocumentElement() : nullptr);
    });
    return &m_root;
}

template class TwXmlFileParser<TwConfigElement>;
