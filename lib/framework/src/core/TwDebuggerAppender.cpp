#include "TwDebuggerAppender.h"

#include "TwPlatformThread.h"

void TwWin32DebugAppender::append(const std::string& line) { TwPlatform::debuggerOutput(line); }
