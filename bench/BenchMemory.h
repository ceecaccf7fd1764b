#pragma once
// The benchmarks' reading of the process's resident memory, for the memory counters they report.
#include <cstdio>

// A "kB" field of /proc/self/status ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline long statusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char format[32];
    std::snprintf(format, sizeof format, "%s: %%ld kB", field);
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, format, &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// The resident set size in KiB; -1 when it cannot be read.
inline long residentKiB() { return statusKiB("VmRSS"); }

// The peak resident set size in KiB; -1 when it cannot be read.
inline long peakResidentKiB() { return statusKiB("VmHWM"); }

// Sets the peak resident set size back to the present one, so that a later peakResidentKiB
// measures from here; false when the kernel refuses.
inline bool resetPeakResident() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}
