#pragma once
// What the machine offers the process in processors.

namespace TwPlatform {

// The number of processors that are online (at least 1).
int onlineProcessorCount();

}  // namespace TwPlatform
