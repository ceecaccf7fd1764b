#pragma once
// The storage that a record counts against its bucket's quota: for a file group the total size
// of its latest version (the one "last_key" names), as committed storage once that version is on
// the server and as pending storage before; nothing for any other record, a differential-upload
// request included. The local volume charges saves and removals with it; the quota manager
// answers the same question through it.
#include <cstdint>

class TwRecord;

struct TwRecordResourceUsage {
    // kind and amount are 0 for a record without impact; a negative size counts as 0.
    static void get(const TwRecord& record, int32_t& kind, int64_t& amount);
};
