#include "TwPlatformThread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace TwPlatform {

namespace {

// Every log line asks for the id: keep it per thread. A forked child's thread has a new id.
thread_local int64_t t_threadId = 0;

void forgetThreadIdInChild() { t_threadId = 0; }

const int g_atforkRegistered = ::pthread_atfork(nullptr, nullptr, forgetThreadIdInChild);

}  // namespace

int64_t currentThreadId() {
    if (t_threadId == 0)
        t_threadId = static_cast<int64_t>(::syscall(SYS_gettid));
    return t_threadId;
}

void setThreadName(int64_t threadId, const std::string& utf8Name) {
    // The kernel keeps 15 bytes and a NUL; cut at a character boundary so that /proc shows
    // valid UTF-8. When the first byte left out continues a character, that whole character
    // goes.
    std::string name = utf8Name;
    if (name.size() > 15) {
        size_t keep = 15;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep;
        name.resize(keep);
    }
    if (threadId == currentThreadId()) {
        pthread_setname_np(pthread_self(), name.c_str());
        return;
    }
    // Another thread of this process: write its comm file.
    std::string path = "/proc/self/task/" + std::to_string(threadId) + "/comm";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(name.c_str(), f);
        std::fclose(f);
    }
}

bool isDebuggerAttached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 10, "TracerPid:") == 0) {
            return std::stol(line.substr(10)) != 0;
        }
    }
    return false;
}

void debuggerOutput(const std::string& utf8Text) {
    if (!isDebuggerAttached())
        return;
    std::fwrite(utf8Text.data(), 1, utf8Text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace TwPlatform
