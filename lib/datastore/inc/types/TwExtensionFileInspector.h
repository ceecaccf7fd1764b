#pragma once
// The media type of a file by its name's extension: the text from the last "." of the path's
// last component (the dot included), compared case-insensitively (A to Z) with a fixed table of
// 24 extensions in order; the first match wins, and a name that matches none (or has no dot,
// or ends in a dot) gets "application"/"octet-stream". The table and the inspector are shared.
#include "TwFileInspector.h"
#include "TwMediaType.h"
#include "TwPath.h"

class TwExtensionFileInspector : public TwFileInspector {
public:
    TwExtensionFileInspector() = default;
    ~TwExtensionFileInspector() override;

    // The inspector every caller may share (it holds nothing).
    static TwExtensionFileInspector& instance();

    TwMediaType inspect(const TwPath& path) override;
    // The table's answer itself, without a copy.
    static const TwMediaType& mediaTypeOf(const TwPath& path);
};
