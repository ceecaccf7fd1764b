#pragma once
// The configuration manager: reads the framework's XML configuration and hands it to the
// components that asked for it.
//
// A load parses a file (or a text) into one element tree, merges in the content of every file
// named by an <include file_name="..."/> element, and calls each registered TwConfigListener
// with the root element: configure on a first load, reconfigure when asked, each listener's
// validation rules first when validation is on. Attribute values may refer to properties as
// "${Name}"; properties come from name=value lines (a properties file or a text) and stay for
// the life of the manager.
//
// Configuration text that arrives from outside the program (the service) is loaded with the
// origin OUTSIDE: it may hold no document type declaration (so it declares no entities), its
// include elements are ignored, and components that write files (the log) keep those files
// inside the data directory. What any text or file expands to is capped (TwXmlFileParser), and
// a configuration, include or properties path that is not a regular file fails at once.
//
// There is one process-wide manager (instance()); a component may also create a private one
// to read one file for itself alone.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "TwString.h"

class TwConfigElement;
class TwConfigListener;
template <class T>
class TwXmlFileParser;

class TwConfigManager {
public:
    enum Origin { LOCAL, OUTSIDE };

    // The process-wide manager, created on first use; it lives until the process ends, so that
    // listeners destroyed at exit can still unregister.
    static TwConfigManager& instance();

    TwConfigManager();
    ~TwConfigManager();
    TwConfigManager(const TwConfigManager&) = delete;
    TwConfigManager& operator=(const TwConfigManager&) = delete;

    // Parses the file and its includes and notifies the listener (or, when null, every
    // registered listener). Returns false, notifying nobody, when the file or an included file
    // cannot be parsed. Exceptions of the listeners (validation included) propagate.
    bool load(const TwString& fileName, TwConfigListener* listener = nullptr, bool validate = false,
              bool reconfigure = false);
    // Parses the text (includes only for a LOCAL text) and notifies. A text that does not parse
    // throws TwConfigElementException "Failed to parse config file.".
    void loadString(const TwString& text, TwConfigListener* listener = nullptr, bool validate = false,
                    bool reconfigure = false, Origin origin = OUTSIDE);

    // Reads name=value lines (UTF-8) into the property table; throws TwConfigFileOpenException
    // when the file cannot be opened.
    void loadProperties(const TwString& fileName);
    void loadPropertiesString(const TwString& text);
    bool getProperty(const TwString& name, TwString& value) const;

    // Ignored while a file load notifies its listeners.
    void registerListener(TwConfigListener* listener);
    void unregisterListener(TwConfigListener* listener);
    bool isRegistered(const TwConfigListener* listener) const;
    void notifyListeners(TwConfigListener* listener, bool validate, bool reconfigure);

    // Replaces every "${Name}" of a defined property by its value, properties taken in
    // ascending order of names; references to undefined names stay.
    void substituteProperties(TwString& text) const;

    // The file of the last load (empty before the first).
    TwString getCurrentFile() const;
    // The current root element, null after a failed load. Valid until the next load.
    TwConfigElement* getRoot() const { return m_root; }
    // Whether the current tree came from outside the program (so does each of its elements,
    // TwConfigElement::isOutsideInput).
    bool isOutsideInput() const;

private:
    TwConfigElement* parseFile(const TwString& fileName);
    // Replaces the include elements of one pass; returns whether it replaced any.
    bool processIncludes();
    void readProperties(const std::string& text);

    std::shared_ptr<TwXmlFileParser<TwConfigElement>> m_parser;
    TwConfigElement* m_root = nullptr;
    TwString m_currentFile;
    std::vector<TwConfigListener*> m_listeners;
    std::map<TwString, TwString> m_properties;
    // Serialises loads, property reading and registration; held while listeners run.
    mutable std::recursive_mutex m_lock;
    // Leaf locks for what element reads consult (they hold the element lock and must never
    // wait for a load): the current file name and the property table.
    mutable std::mutex m_fileLock;
    mutable std::mutex m_propertiesLock;
    bool m_notifying = false;
    // Directory against which relative include names are resolved (that of the last file load).
    TwString m_baseDirectory;
    // Include files merged by the current load.
    int m_includeCount = 0;
};
