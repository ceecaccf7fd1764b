#include "TwConfig.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "TwConfigElement.h"
#include "TwConfigListener.h"
#include "TwLog.h"
#include "TwPath.h"
#include "TwPlatformFile.h"
#include "TwXercesFileParser.h"

XERCES_CPP_NAMESPACE_USE

TW_LOG_CATEGORY(s_log, "framework.config_manager");

namespace {

const int kMaxIncludes = 1000;

// The lexical form of a POSIX path: runs of '/' collapse (leading ones too), "." and empty
// components drop, ".." removes the component before it (at the start of an absolute path it is
// dropped, at the start of a relative one kept).
TwString normalisePath(const TwString& path) {
    const size_t slashes = path.find_first_not_of(u'/');
    const TwString text = slashes == TwString::npos ? (path.empty() ? path : TwString(u"/"))
                                                    : (slashes > 1 ? path.substr(slashes - 1) : path);
    return TwPath(text, u'/').getText();
}

// The directory part of a file name ("" for a bare name).
TwString directoryOf(const TwString& fileName) {
    const TwString norm = normalisePath(fileName);
    const size_t slash = norm.rfind(u'/');
    if (slash == TwString::npos)
        return TwString();
    if (slash == 0)
        return u"/";
    return norm.substr(0, slash);
}

TwString resolveAgainst(const TwString& base, const TwString& name) {
    if (!name.empty() && name[0] == u'/')
        return normalisePath(name);
    if (base.empty())
        return normalisePath(name);
    return normalisePath(base + u"/" + name);
}

std::string xercesText(const XMLCh* text) { return text ? toUtf8(text) : std::string(); }

// Clears a flag when the scope ends, also by an exception.
struct FlagScope {
    explicit FlagScope(bool& f) : flag(f) { flag = true; }
    ~FlagScope() { flag = false; }
    bool& flag;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TwConfigListener

TwConfigListener::TwConfigListener(const TwString& name, bool registerListener) : TwValidatorFactory(name) {
    if (registerListener)
        TwConfigManager::instance().registerListener(this);
}

TwConfigListener::~TwConfigListener() { TwConfigManager::instance().unregisterListener(this); }

void TwConfigListener::reconfigure(TwConfigElement*) {}

void TwConfigListener::validate(TwConfigElement* root) {
    for (auto& rule : m_rules)
        rule->validate(root);
}

// ---------------------------------------------------------------------------------------------
// TwConfigManager

TwConfigManager& TwConfigManager::instance() {
    // Never destroyed: listeners with static lifetime in any library unregister at exit.
    static TwConfigManager* manager = new TwConfigManager();
    return *manager;
}

TwConfigManager::TwConfigManager() = default;

TwConfigManager::~TwConfigManager() {
    m_root = nullptr;
    m_parser.reset();
}

TwString TwConfigManager::getCurrentFile() const {
    std::lock_guard<std::mutex> g(m_fileLock);
    return m_currentFile;
}

TwConfigElement* TwConfigManager::parseFile(const TwString& fileName) {
    try {
        m_parser = std::make_shared<TwXmlFileParser<TwConfigElement>>();
        m_root = m_parser->parse(fileName);
        m_baseDirectory = directoryOf(fileName);
        m_includeCount = 0;
        // Each pass replaces what it can; a pass that replaced nothing ends the merge, so
        // include elements that cannot be resolved stay in the tree without repeating passes.
        while (processIncludes()) {
        }
        return m_root;
    } catch (const TwConfigElementException& e) {
        TW_LOG_ERROR(s_log, "TwConfigElementException exception:" << e.getMessage());
    } catch (const XMLException& e) {
        TW_LOG_ERROR(s_log, "Xerces xml exception:" << xercesText(e.getMessage()));
    } catch (const DOMException& e) {
        TW_LOG_ERROR(s_log, "Xerces dom exception:" << xercesText(e.getMessage()));
    } catch (const SAXException& e) {
        TW_LOG_ERROR(s_log, "Xerces sax exception:" << xercesText(e.getMessage()));
    } catch (const std::exception& e) {
        TW_LOG_ERROR(s_log, "Xerces parsing threw generic exception:" << e.what());
    } catch (...) {
        TW_LOG_ERROR(s_log, "Xerces parsing threw unexpected exception");
    }
    return nullptr;
}

bool TwConfigManager::load(const TwString& fileName, TwConfigListener* listener, bool validate, bool reconfigure) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!fileName.empty()) {
        std::lock_guard<std::mutex> f(m_fileLock);
        m_currentFile = fileName;
    }
    m_root = parseFile(fileName);
    if (!m_root)
        return false;
    FlagScope notifying(m_notifying);
    notifyListeners(listener, validate, reconfigure);
    return true;
}

void TwConfigManager::loadString(const TwString& text, TwConfigListener* listener, bool validate, bool reconfigure,
                                 Origin origin) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_parser = std::make_shared<TwXmlFileParser<TwConfigElement>>();
    // A text from outside may declare no entities: it holds no document type declaration.
    m_root = m_parser->parseString(text, origin == OUTSIDE);
    if (origin == LOCAL) {
        m_includeCount = 0;
        processIncludes();
    } else {
        if (!m_root->getNode())
            TW_THROW(s_log, TwConfigElementException(u"Failed to parse config file."));
        // Components that read the tree can tell where it came from.
        static int outsideMarker;
        m_parser->getDocument()->setUserData(twOutsideInputKey(), &outsideMarker, nullptr);
        DOMNodeList* all = m_root->getNode()->getElementsByTagName(u"include");
        if (all && all->getLength() > 0)
            TW_LOG_WARNING(s_log, "Ignored " << all->getLength()
                                             << " include element(s) of a configuration received from outside");
    }
    notifyListeners(listener, validate, reconfigure);
}

bool TwConfigManager::processIncludes() {
    if (!m_root || !m_root->getNode())
        TW_THROW(s_log, TwConfigElementException(u"Failed to parse config file."));
    DOMElement* rootNode = m_root->getNode();
    DOMDocument* document = rootNode->getOwnerDocument();
    DOMNodeList* includes = rootNode->getElementsByTagName(u"include");
    bool replaced = false;
    for (XMLSize_t index = 0; includes && index < includes->getLength(); ++index) {
        DOMElement* include = static_cast<DOMElement*>(includes->item(index));
        if (!include->hasAttribute(u"file_name"))
            continue;
        TwString name = include->getAttribute(u"file_name");
        if (name.find(u"${") != TwString::npos) {
            TwConfigManager::instance().substituteProperties(name);
            if (name.find(u"${") != TwString::npos)
                continue;
        }
        const TwString path = resolveAgainst(m_baseDirectory, name);
        // Files that include each other would otherwise be merged without end.
        if (++m_includeCount > kMaxIncludes)
            TW_THROW(s_log, TwConfigElementException(u"Too many include files (do they include each other?): " + path));
        TwXmlFileParser<TwConfigElement> included;
        included.parse(path);
        if (!included.getDocument() || !included.getDocument()->getDocumentElement()) {
            TW_LOG_ERROR(s_log, "Xerces was unable to find config file:" << path);
            TW_THROW(s_log, TwConfigElementException(u"Failed to read include file: " + path));
        }
        DOMNode* parent = include->getParentNode();
        for (DOMNode* child = included.getDocument()->getDocumentElement()->getFirstChild(); child;
             child = child->getNextSibling())
            parent->appendChild(document->importNode(child, true));
        parent->removeChild(include)->release();
        replaced = true;
    }
    return replaced;
}

void TwConfigManager::notifyListeners(TwConfigListener* listener, bool validate, bool reconfigure) {
    auto notifyOne = [&](TwConfigListener* l) {
        if (validate)
            l->validate(m_root);
        if (reconfigure)
            l->reconfigure(m_root);
        else
            l->configure(m_root);
    };
    if (listener) {
        notifyOne(listener);
        return;
    }
    // Listeners registered meanwhile wait for the next load; one that was unregistered (or
    // destroyed) by an earlier listener is skipped.
    const std::vector<TwConfigListener*> snapshot = m_listeners;
    for (TwConfigListener* l : snapshot)
        if (std::find(m_listeners.begin(), m_listeners.end(), l) != m_listeners.end())
            notifyOne(l);
}

void TwConfigManager::registerListener(TwConfigListener* listener) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_notifying || !listener)
        return;
    m_listeners.push_back(listener);
}

void TwConfigManager::unregisterListener(TwConfigListener* listener) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end())
        m_listeners.erase(it);
}

bool TwConfigManager::isOutsideInput() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_root && m_root->isOutsideInput();
}

bool TwConfigManager::isRegistered(const TwConfigListener* listener) const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end();
}

// ---------------------------------------------------------------------------------------------
// Properties

void TwConfigManager::loadProperties(const TwString& fileName) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Only a regular file is opened: a FIFO would hold the open until a writer came.
    TwPlatform::FileStatus status;
    if (TwPlatform::fileStatus(toSystemUtf8(fileName), status) == 0 && status.type != TwPlatform::FileStatus::FILE) {
        TW_LOG_ERROR(s_log, "Refused properties file " << fileName << ": not a regular file");
        TW_THROW(s_log, TwConfigFileOpenException(fileName));
    }
    FILE* f = std::fopen(toUtf8(fileName).c_str(), "rb");
    if (!f)
        TW_THROW(s_log, TwConfigFileOpenException(fileName));
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    readProperties(text);
}

void TwConfigManager::loadPropertiesString(const TwString& text) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    readProperties(toUtf8(text));
}

void TwConfigManager::readProperties(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Files written with carriage-return line-feed pairs read as plain lines.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        const TwString name = fromUtf8(line.substr(0, eq));
        const TwString value = fromUtf8(line.substr(eq + 1));
        {
            std::lock_guard<std::mutex> p(m_propertiesLock);
            m_properties[name] = value;
        }
        TW_LOG_DEBUG2(s_log, "read property " << name << " = " << value);
    }
}

bool TwConfigManager::getProperty(const TwString& name, TwString& value) const {
    std::lock_guard<std::mutex> g(m_propertiesLock);
    auto it = m_properties.find(name);
    if (it == m_properties.end())
        return false;
    value = it->second;
    return true;
}

void TwConfigManager::substituteProperties(TwString& text) const {
    std::lock_guard<std::mutex> g(m_propertiesLock);
    for (const auto& property : m_properties) {
        const TwString reference = u"${" + property.first + u"}";
        size_t at = text.find(reference);
        while (at != TwString::npos) {
            text.replace(at, reference.size(), property.second);
            // Go on after the inserted value, so that a value holding its own reference
            // cannot make the replacement repeat without end.
            at = text.find(reference, at + property.second.size());
        }
    }
}
