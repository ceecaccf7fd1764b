#pragma once
// Tells ThreadSanitizer about orderings that exist inside a library it does not see into: the
// distribution's ACE is not instrumented, so the atomic reference count of an event handler
// and the reactor's hand-offs that order our accesses are invisible to it. Each call site names
// the synchronization in ACE that it stands for. Outside ThreadSanitizer builds these are empty.
#if defined(__SANITIZE_THREAD__)
#define TW_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TW_TSAN_ANNOTATIONS 1
#endif
#endif

#if defined(TW_TSAN_ANNOTATIONS)
#include <sanitizer/tsan_interface.h>
#endif

// Everything the calling thread did so far happens before whatever follows a later
// twTsanAcquire on the same address.
inline void twTsanRelease(const void* addr) {
#if defined(TW_TSAN_ANNOTATIONS)
    __tsan_release(const_cast<void*>(addr));
#else
    (void)addr;
#endif
}

inline void twTsanAcquire(const void* addr) {
#if defined(TW_TSAN_ANNOTATIONS)
    __tsan_acquire(const_cast<void*>(addr));
#else
    (void)addr;
#endif
}

// A twTsanRelease when the scope ends, on every path out of it.
class TwTsanReleaseOnExit {
public:
    explicit TwTsanReleaseOnExit(const void* addr) : m_addr(addr) {}
    ~TwTsanReleaseOnExit() { twTsanRelease(m_addr); }
    TwTsanReleaseOnExit(const TwTsanReleaseOnExit&) = delete;
    TwTsanReleaseOnExit& operator=(const TwTsanReleaseOnExit&) = delete;

private:
    const void* m_addr;
};
