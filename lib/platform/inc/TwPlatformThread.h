#pragma once
// Thread identity and debugger services of the platform layer.
#include <cstdint>
#include <string>

namespace TwPlatform {

// The kernel's id of the calling thread (what log lines print).
int64_t currentThreadId();

// Names a thread of this process so that a debugger (and /proc) shows it. The name is UTF-8
// and cut to what the kernel keeps (15 bytes). Unknown ids and failures are ignored.
void setThreadName(int64_t threadId, const std::string& utf8Name);

// True while a debugger (any tracer) is attached to the process.
bool isDebuggerAttached();

// Writes text to the attached debugger: stderr while one is attached, else nothing.
void debuggerOutput(const std::string& utf8Text);

}  // namespace TwPlatform
