#include "TwMetricPath.h"

#include <vector>

namespace TwMetricPath {

TwString normalize(const TwString& text) {
    bool absolute = !text.empty() && text[0] == u'/';
    std::vector<TwString> parts;
    size_t i = 0;
    while (i <= text.size()) {
        size_t slash = text.find(u'/', i);
        if (slash == TwString::npos)
            slash = text.size();
        TwString part = text.substr(i, slash - i);
        i = slash + 1;
        if (part.empty() || part == u".")
            continue;
        if (part == u"..") {
            if (!parts.empty() && parts.back() != u"..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    TwString out = absolute ? u"/" : u"";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0)
            out += u'/';
        out += parts[k];
    }
    return out;
}

TwString parent(const TwString& path) {
    TwString p = normalize(path);
    size_t slash = p.rfind(u'/');
    if (slash == TwString::npos)
        return TwString();
    if (slash == 0)
        return u"/";
    return p.substr(0, slash);
}

TwString append(const TwString& path, const TwString& other) {
    size_t start = other.find_first_not_of(u'/');
    if (start == TwString::npos)
        return normalize(path);
    TwString left = path.empty() ? u"/" : path;
    return normalize(left + u"/" + other.substr(start));
}

}  // namespace TwMetricPath
