#pragma once
// Slash-path texts of metric names, normalized as paths are: runs of "/" collapse, empty and
// "." components drop out, ".." removes the component before it (dropped at the start of an
// absolute path, kept at the start of a relative one).
#include "TwString.h"

namespace TwMetricPath {

TwString normalize(const TwString& text);
// The path without its last component; the parent of "/" is "/", of a single relative
// component the empty text.
TwString parent(const TwString& path);
// The normalized path with the other text's components appended after one "/".
TwString append(const TwString& path, const TwString& other);
// True for "/" and the empty path, which have no parent to go on to.
inline bool isRoot(const TwString& path) { return path.empty() || path == u"/"; }

}  // namespace TwMetricPath
