#pragma once
// Starting and joining threads with a chosen stack size, priority and name.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace TwPlatform {

// An opaque handle on a started thread.
using ThreadHandle = uint64_t;

// Starts a joinable thread that names itself (UTF-8, cut as setThreadName cuts) and runs body.
// A priority of 0 leaves the scheduler's normal priority; other values raise (positive) or
// lower (negative) the thread's nice value by that amount, as far as the process may.
// Returns 0 and sets handle, or the error number when the thread could not be created.
int startThread(std::function<void()> body, size_t stackSize, int priority, const std::string& utf8Name,
                ThreadHandle& handle);

// Waits until the thread has ended. On the thread itself it does not wait: the thread is
// detached instead and EDEADLK is returned. Returns 0 or the error number.
int joinThread(ThreadHandle handle);

// True when the calling thread is the thread of that handle.
bool isCurrentThread(ThreadHandle handle);

}  // namespace TwPlatform
