#pragma once
// The path value of the whole program: datastore ids, record fields of type path, database
// and configuration file names.
//
// The text is kept in one normalised form, set once when the text is set, so that paths compare,
// order and hash by their text alone: optional leading separators (as many as the input had),
// then the components joined by single separators, without empty or "." components, without a
// trailing separator, and ".." only at the start of a relative path.
#include <cstdint>
#include <iosfwd>

#include "TwString.h"

class TwPath {
public:
    explicit TwPath(char16_t separator = u'/') : m_separator(separator) {}
    TwPath(const TwString& text, char16_t separator = u'/');
    TwPath(const char16_t* text, char16_t separator = u'/');

    void setPath(const TwString& text);
    void clear();

    const TwString& getText() const { return m_text; }
    char16_t getSeparator() const { return m_separator; }
    int32_t getDepth() const { return m_depth; }
    bool isEmpty() const { return m_text.empty(); }
    // Starts with the separator, or is at least two characters long with a colon second or a
    // backslash first.
    bool isAbsolute() const;
    bool isRelative() const { return !isAbsolute(); }

    // Joins other onto this path; appending to the empty path starts from "/".
    TwPath& append(const TwPath& other);
    TwPath& append(const TwPath& other, char16_t separator);
    TwPath& operator/=(const TwPath& other) { return append(other); }

    void removeLast();
    TwPath getParent() const;
    // The text after the last separator (the whole text when there is none).
    const char16_t* getLeafName() const;
    // From the last "." of the last component, the dot included; empty when there is none.
    const char16_t* getExtension() const;

    void resolve(const TwPath& other);
    void makeAbsolute(const TwPath& base);
    // Both absolute and other lies at or below this path at a component boundary.
    bool isAncestorOf(const TwPath& other) const;

    // The path down to its bucket component below the datastore's domain root (/tw/1234 for
    // /tw/1234/a/b); false and a cleared out path when there is none.
    bool getBucketPath(TwPath& out) const;
    // The bucket number, or -1 when there is no bucket path or its number reads as 0.
    int32_t getBucketId() const;

    bool operator==(const TwPath& other) const { return m_text == other.m_text; }
    bool operator!=(const TwPath& other) const { return m_text != other.m_text; }
    bool operator==(const char16_t* text) const { return m_text == (text ? text : u""); }
    bool operator!=(const char16_t* text) const { return !(*this == text); }
    // Code units compared as unsigned 16-bit numbers; a proper prefix comes first.
    bool operator<(const TwPath& other) const { return m_text < other.m_text; }
    bool operator>(const TwPath& other) const { return m_text > other.m_text; }
    bool operator<=(const TwPath& other) const { return m_text <= other.m_text; }
    bool operator>=(const TwPath& other) const { return m_text >= other.m_text; }

private:
    void appendComponent(const char16_t* begin, size_t length);

    char16_t m_separator;
    int32_t m_depth = 0;
    TwString m_text;
};

TwPath operator/(const TwPath& a, const TwPath& b);
std::ostream& operator<<(std::ostream& os, const TwPath& path);

// The process's current directory (backslashes turned into "/"), "/" and the path's text.
TwPath makeAbsoluteFromCurrentDirectory(const TwPath& path);

// The root of the datastore's object ids under which every bucket lies ("/tw" until the
// datastore's id manager sets the configured one).
TwPath getDatastoreDomainRoot();
void setDatastoreDomainRoot(const TwPath& root);
