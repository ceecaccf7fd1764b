#pragma once
// The text normalisation of the record types (e-mail addresses, brand names, user and contact
// names): lower-casing changes only the letters A to Z, each UTF-16 code unit on its own;
// trimming removes space, line feed, tab and carriage return from both ends.
#include "TwString.h"

namespace tw_text {

inline TwString of(const char16_t* text) { return text ? TwString(text) : TwString(); }

inline void lowerInPlace(TwString& text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
}

inline TwString lowered(const TwString& text) {
    TwString out = text;
    lowerInPlace(out);
    return out;
}

inline bool isTrimmed(char16_t c) { return c == u' ' || c == u'\n' || c == u'\t' || c == u'\r'; }

inline TwString trimmed(const TwString& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

}  // namespace tw_text
