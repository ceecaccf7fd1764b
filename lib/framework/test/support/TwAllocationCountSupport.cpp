// The test program's allocation counting: the replaced operator new and delete (a program
// with a counting replacement of its own, like the benchmarks, leaves this file out).
#include <stdlib.h>

#include <cstdio>
#include <new>

#include "TwTestSupport.h"

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
thread_local long long t_bytes = 0;
}  // namespace

// Replaced for the whole test program so that tests can count the allocations of a thread.
// Every form that the deletes below free is replaced, the nothrow ones too: memory that the
// library's nothrow new gave and these deletes freed would be an alloc-dealloc mismatch to
// AddressSanitizer (ACE allocates with new (std::nothrow) and frees with delete).
void* operator new(std::size_t n) {
    if (t_counting) {
        ++t_allocations;
        t_bytes += static_cast<long long>(n);
    }
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace twtest {

AllocationCounter::AllocationCounter() : m_start(t_allocations), m_startBytes(t_bytes) { t_counting = true; }
AllocationCounter::~AllocationCounter() { t_counting = false; }
long AllocationCounter::count() const { return t_allocations - m_start; }
long long AllocationCounter::bytes() const { return t_bytes - m_startBytes; }

}  // namespace twtest
