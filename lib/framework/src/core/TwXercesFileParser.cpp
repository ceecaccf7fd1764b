#include "TwXercesFileParser.h"

#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>

#include "TwConfigElement.h"
#include "TwLog.h"

XERCES_CPP_NAMESPACE_USE

TW_LOG_CATEGORY(s_log, "framework.file_parser");

namespace {

// Internal entities may still expand; this bounds how far (the "billion laughs" document).
const XMLSize_t kEntityExpansionLimit = 10000;

std::once_flag g_xmlInitOnce;

// Log lines are UTF-8.
std::string libraryText(const XMLCh* text) { return text ? toUtf8(text) : std::string(); }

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
void TwXmlFileParser<T>::newParser() {
    m_document = nullptr;
    m_root.setNode(nullptr);
    m_parser = std::make_unique<XercesDOMParser>(nullptr, XMLPlatformUtils::fgMemoryManager);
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
void guarded(const std::string& source, TwXmlParseError& error, std::string& message, Run run) {
    error = TwXmlParseError::NONE;
    message.clear();
    try {
        run();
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
    guarded(toUtf8(fileName), m_error, m_errorMessage, [&] {
        newParser();
        m_parser->parse(fileName.c_str());
        m_document = m_parser->getDocument();
        m_root.setNode(m_document ? m_document->getDocumentElement() : nullptr);
    });
    return &m_root;
}

template <class T>
T* TwXmlFileParser<T>::parseString(const TwString& text) {
    guarded("Config String", m_error, m_errorMessage, [&] {
        const std::string bytes = toUtf8(text);
        MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), configStringId(),
                                false);
        newParser();
        m_parser->parse(input);
        m_document = m_parser->getDocument();
        m_root.setNode(m_document ? m_document->getDocumentElement() : nullptr);
    });
    return &m_root;
}

template class TwXmlFileParser<TwConfigElement>;
