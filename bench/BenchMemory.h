#pragma once
// The benchmarks' reading of the process's resident memory, for the memory counters they report.
#include <cstdio>

// The resident set size in KiB (VmRSS of /proc/self/status); -1 when it cannot be read.
inline long residentKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}
