#pragma once
// The interface of file inspectors: each tells the media type of the file at a path by a rule
// of its own.
#include "TwMediaType.h"
#include "TwPath.h"

class TwFileInspector {
public:
    virtual ~TwFileInspector();
    // The media type of the file at the path, as a new value.
    virtual TwMediaType inspect(const TwPath& path) = 0;
};
