#pragma once
// Paths on their way to the system, inside the framework's file utilities.
#include <string>

#include "TwString.h"

// The bytes the system takes for a path. False for a path that holds a NUL: it names nothing,
// and cut short at the NUL it would name another file.
inline bool toSystemPath(const TwString& path, std::string& out) {
    if (path.find(u'\0') != TwString::npos)
        return false;
    out = toSystemUtf8(path);
    return true;
}
