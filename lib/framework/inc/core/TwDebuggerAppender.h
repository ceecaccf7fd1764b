#pragma once
// An appender that hands each line to an attached debugger (standard error while a debugger
// is attached, nothing otherwise; see the platform layer's debuggerOutput).
#include "TwLogAppender.h"

class TwWin32DebugAppender : public TwLogAppender {
public:
    TwWin32DebugAppender() = default;
    void append(const std::string& line) override;
};
