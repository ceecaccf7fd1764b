#include "TwURL.h"

#include "TwException.h"
#include "TwLog.h"
#include "TwStorage.h"

TW_LOG_CATEGORY(s_log, "datastore.url.handle");

TwURL::TwURL(const TwString& text) : m_text(text) { parse(); }

TwURL::TwURL(const char16_t* text) : m_text(text ? text : u"") { parse(); }

TwURL::TwURL(const TwPath& localPath) {
    TwString key;
    if (buildFileStorageKey(localPath, key) == TW_SSTATUS_OK)
        m_text = key;
    parse();
}

void TwURL::fail(const TwString& message) {
    TW_THROW(s_log, TwStorageException(TW_SSTATUS_INTERNAL_ERROR, message));
}

bool TwURL::parse() {
    if (m_bParsed)
        return true;
    if (m_text.empty())
        fail(u"Empty URL");
    const size_t colon = m_text.find(u':');
    if (colon == TwString::npos)
        fail(u"Protocol doesn't exist for " + m_text);
    m_scheme = m_text.substr(0, colon);
    if (m_text.compare(colon, 3, u"://") != 0)
        fail(u"Punctuation missing for " + m_text);
    const TwString rest = m_text.substr(colon + 3);
    const size_t slash = rest.find(u'/');
    if (slash == TwString::npos) {
        m_host = rest;
        m_path.clear();
    } else {
        m_host = rest.substr(0, slash);
        m_path = rest.substr(slash);
    }
    // The path stays as written: "/C:/dir" or "/\\server" are ordinary POSIX paths here, and
    // dropping their first character would make them relative.
    m_bParsed = true;
    return true;
}
