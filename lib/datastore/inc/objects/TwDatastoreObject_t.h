#pragma once
// The typed field lookup of TwDatastoreObject, for value types beyond its own instances.
#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwLog.h"

template <class T>
T TwDatastoreObject::getField(const TwRecord& record, const char* name, bool* found) {
    T value{};
    if (record.get(name, value) == 0) {
        if (found)
            *found = true;
        return value;
    }
    if (found) {
        *found = false;
        return value;
    }
    TW_THROW(logCategory(), TwRecordException(u"field lookup failed: " + fromUtf8(name)));
}
