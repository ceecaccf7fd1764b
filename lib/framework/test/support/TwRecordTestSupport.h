#pragma once
// Small readers of records shared by the record tests.
#include <cstdint>
#include <string>
#include <vector>

#include "TwContigBuf.h"
#include "TwException.h"
#include "TwObject.h"
#include "TwRecord.h"
#include "TwString.h"

namespace twtest {

using Bytes = std::vector<uint8_t>;

// The record's serialized bytes as they stand in its buffer.
inline Bytes bytesOf(const TwRecord& r) {
    const TwContigBuf* b = r.getBuffer();
    return Bytes(b->data(), b->data() + b->length());
}

// The field names in table-of-contents order.
inline std::vector<std::string> names(const TwRecord& r) {
    std::vector<std::string> out;
    for (TwRecordFieldIterator it = r.begin(); it.hasMore(); ++it)
        out.push_back(it.current().name());
    return out;
}

// The nested record of a field.
inline TwRecord sub(const TwRecord& r, const char* name) {
    TwRecord out(TwRecord::noStorage);
    r.findField(name).getRecord(out);
    return out;
}

// The message of the TwRecordException that loading the record raises, "(no exception)" when
// it loads.
inline TwString loadError(TwObject& object, const TwRecord& record) {
    try {
        object.load(record);
    } catch (const TwRecordException& e) {
        return e.getMessage();
    }
    return u"(no exception)";
}

}  // namespace twtest
