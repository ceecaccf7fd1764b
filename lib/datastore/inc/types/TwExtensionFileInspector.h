#pragma once
// The media type of a file by its name's extension: the text from the last "." of the path's
// last component (the dot included), compared case-insensitively (A to Z) with a fixed table of
// 24 extensions in order; the first match wins, and a name that matches none (or has no dot)
// gets "application"/"octet-stream".
#include "TwMediaType.h"
#include "TwPath.h"

class TwExtensionFileInspector {
public:
    static const TwMediaType& inspect(const TwPath& path);
};
