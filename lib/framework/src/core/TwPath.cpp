#include "TwPath.h"

#include <cerrno>
#include <climits>
#include <mutex>
#include <ostream>
#include <unistd.h>
#include <vector>

TwPath::TwPath(const TwString& text, char16_t separator) : m_separator(separator) { setPath(text); }

TwPath::TwPath(const char16_t* text, char16_t separator) : m_separator(separator) { setPath(text ? text : u""); }

void TwPath::clear() {
    m_text.clear();
    m_depth = 0;
}

bool TwPath::isAbsolute() const {
    if (m_text.empty())
        return false;
    if (m_text[0] == m_separator)
        return true;
    return m_text.size() >= 2 && (m_text[1] == u':' || m_text[0] == u'\\');
}

void TwPath::appendComponent(const char16_t* begin, size_t length) {
    if (m_depth > 0)
        m_text.push_back(m_separator);
    m_text.append(begin, length);
    ++m_depth;
}

void TwPath::setPath(const TwString& input) {
    // Work on a copy: the input may be this path's own text.
    const TwString in = input;
    m_text.clear();
    m_depth = 0;
    m_text.reserve(in.size());
    const size_t len = in.size();
    size_t pos = 0;
    const bool absolute = len > 0 && in[0] == m_separator;
    while (pos < len && in[pos] == m_separator)
        m_text.push_back(in[pos++]);
    int32_t removable = 0;
    while (pos < len) {
        if (in[pos] == m_separator)
            ++pos;
        const size_t start = pos;
        while (pos < len && in[pos] != m_separator)
            ++pos;
        const size_t n = pos - start;
        if (n == 0 || (n == 1 && in[start] == u'.'))
            continue;
        if (n == 2 && in[start] == u'.' && in[start + 1] == u'.') {
            if (removable > 0) {
                removeLast();
                --removable;
            } else if (!absolute) {
                appendComponent(in.data() + start, n);
            }
            continue;
        }
        appendComponent(in.data() + start, n);
        ++removable;
    }
}

void TwPath::removeLast() {
    if (m_text.empty())
        return;
    size_t cut = m_text.rfind(m_separator);
    if (cut == TwString::npos)
        cut = 0;
    if (cut == 0 && isAbsolute())
        cut = 1;
    if (cut != m_text.size()) {
        m_text.resize(cut);
        --m_depth;
    }
}

TwPath& TwPath::append(const TwPath& other) { return append(other, m_separator); }

TwPath& TwPath::append(const TwPath& other, char16_t separator) {
    // An empty path has depth 0, so it takes no separator before its "/" start.
    TwString joined = m_text.empty() ? TwString(u"/") : m_text;
    if (m_depth > 0)
        joined.push_back(separator);
    size_t skip = 0;
    while (skip < other.m_text.size() && other.m_text[skip] == separator)
        ++skip;
    joined.append(other.m_text, skip, TwString::npos);
    setPath(joined);
    return *this;
}

TwPath operator/(const TwPath& a, const TwPath& b) {
    TwPath result(a);
    result.append(b);
    return result;
}

TwPath TwPath::getParent() const {
    TwPath parent(*this);
    parent.append(TwPath(u"..", m_separator));
    return parent;
}

const char16_t* TwPath::getLeafName() const {
    size_t cut = m_text.rfind(m_separator);
    return m_text.c_str() + (cut == TwString::npos ? 0 : cut + 1);
}

const char16_t* TwPath::getExtension() const {
    const char16_t* leaf = getLeafName();
    const char16_t* dot = nullptr;
    for (const char16_t* p = leaf; *p; ++p)
        if (*p == u'.')
            dot = p;
    return dot ? dot : m_text.c_str() + m_text.size();
}

void TwPath::resolve(const TwPath& other) {
    if (other.isAbsolute()) {
        *this = other;
        return;
    }
    TwString joined = m_text;
    if (!m_text.empty())
        joined.push_back(m_separator);
    joined += other.m_text;
    setPath(joined);
}

void TwPath::makeAbsolute(const TwPath& base) {
    if (isAbsolute())
        return;
    TwString joined;
    if (base.isAbsolute() && base.m_text.size() == 1) {
        joined = base.m_text + m_text;
    } else {
        joined = base.m_text;
        joined.push_back(m_separator);
        joined += m_text;
    }
    setPath(joined);
}

bool TwPath::isAncestorOf(const TwPath& other) const {
    if (!isAbsolute() || !other.isAbsolute())
        return false;
    const size_t n = m_text.size();
    if (other.m_text.size() < n || other.m_text.compare(0, n, m_text) != 0)
        return false;
    return other.m_text.size() == n || other.m_text[n] == m_separator || m_text[n - 1] == m_separator;
}

bool TwPath::getBucketPath(TwPath& out) const {
    const TwPath root = getDatastoreDomainRoot();
    out.setPath(m_text);
    while (out.m_depth >= 1 && out.getParent() != root)
        out.removeLast();
    if (out.m_depth < 1) {
        out.clear();
        return false;
    }
    return true;
}

namespace {
// The position of the bucket's name in the text of a normalised absolute path under the root
// (the component right below it), or npos when there is none. Only for a root that is itself
// absolute in the path's separator: there the bucket path is the root and the next component.
size_t bucketNameStart(const TwString& text, const TwString& root, char16_t separator) {
    size_t start = 0;
    if (root.size() == 1) {
        start = 1;
    } else if (text.size() > root.size() && text[root.size()] == separator && text.compare(0, root.size(), root) == 0) {
        start = root.size() + 1;
    } else {
        return TwString::npos;
    }
    return start < text.size() && text[start] != separator ? start : TwString::npos;
}
}  // namespace

int32_t TwPath::getBucketId() const {
    const char16_t* name = nullptr;
    TwPath bucket(m_separator);
    const TwPath root = getDatastoreDomainRoot();
    const bool plainAbsolute = !m_text.empty() && m_text[0] == m_separator && (m_text.size() < 2 || m_text[1] != m_separator);
    if (plainAbsolute && root.m_separator == m_separator && !root.m_text.empty() && root.m_text[0] == m_separator &&
        (root.m_text.size() < 2 || root.m_text[1] != m_separator)) {
        // Every call resolves a path: no walk up through copies of it.
        const size_t start = bucketNameStart(m_text, root.m_text, m_separator);
        if (start == TwString::npos)
            return -1;
        name = m_text.c_str() + start;
    } else {
        if (!getBucketPath(bucket))
            return -1;
        name = bucket.getLeafName();
    }
    uint64_t number = 0;
    for (const char16_t* p = name; *p >= u'0' && *p <= u'9'; ++p) {
        number = number * 10 + static_cast<uint64_t>(*p - u'0');
        if (number > UINT32_MAX) {
            number = UINT32_MAX;  // an unsigned read clamps at its largest value
            break;
        }
    }
    if (number == 0)
        return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(number));
}

std::ostream& operator<<(std::ostream& os, const TwPath& path) { return os << path.getText(); }

TwPath makeAbsoluteFromCurrentDirectory(const TwPath& path) {
    // The whole current directory, however long it is.
    std::vector<char> cwd(256);
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE) {
            cwd.assign(1, '\0');
            break;
        }
        cwd.resize(cwd.size() * 2);
    }
    TwString dir = fromUtf8(cwd.data());
    for (char16_t& c : dir)
        if (c == u'\\')
            c = u'/';
    return TwPath(dir + u"/" + path.getText(), u'/');
}

namespace {

std::mutex& domainRootLock() {
    static std::mutex lock;
    return lock;
}

TwPath& domainRoot() {
    static TwPath root(u"/tw", u'/');
    return root;
}

}  // namespace

TwPath getDatastoreDomainRoot() {
    std::lock_guard<std::mutex> guard(domainRootLock());
    return domainRoot();
}

void setDatastoreDomainRoot(const TwPath& root) {
    std::lock_guard<std::mutex> guard(domainRootLock());
    domainRoot() = root;
}
