#include "TwTestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
thread_local long long t_bytes = 0;
}  // namespace

#ifndef TW_TEST_SUPPORT_KEEP_ALLOCATOR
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
#endif  // a program with an allocator of its own (the benchmarks) keeps it

namespace twtest {

AllocationCounter::AllocationCounter() : m_start(t_allocations), m_startBytes(t_bytes) { t_counting = true; }
AllocationCounter::~AllocationCounter() { t_counting = false; }
long AllocationCounter::count() const { return t_allocations - m_start; }
long long AllocationCounter::bytes() const { return t_bytes - m_startBytes; }

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/twtest.XXXXXX";
    if (!::mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    std::cerr.flush();
    char tmpl[] = "/tmp/twstderr.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    m_path = tmpl;
    m_saved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
    if (m_saved >= 0) {
        std::fflush(stderr);
        std::cerr.flush();
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
        m_text = readFile(m_path);
        ::unlink(m_path.c_str());
    }
    return m_text;
}

std::string gunzip(const std::string& path) {
    std::string out;
    FILE* p = ::popen(("gzip -dc '" + path + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace twtest
