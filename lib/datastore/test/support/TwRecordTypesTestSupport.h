#pragma once
// Helpers of the record types' tests: records changed field by field, objects made by type name,
// and a pinned datastore clock.
#include <memory>
#include <string>

#include "TwDatastoreClock.h"
#include "TwObject.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordTestSupport.h"
#include "TwValue.h"

namespace typestest {

// A copy of the record without the named field.
inline TwRecord without(const TwRecord& r, const char* key) {
    TwRecord out;
    out.setObjectType(r.getObjectType(), true);
    for (TwRecordFieldIterator it = r.begin(); it.hasMore(); ++it) {
        const TwRecordField field = it.current();
        const std::string name = field.name();
        if (name == key)
            continue;
        if (field.valueType() == TwValue::TYPE_RECORD) {
            out.set(name.c_str(), twtest::sub(r, name.c_str()), TwRecordField::KEEP_FLAGS);
        } else {
            TwValue value;
            field.get(value);
            out.set(name.c_str(), value, TwRecordField::KEEP_FLAGS);
        }
    }
    return out;
}

// A new object of the registered type (null when the name is not registered).
inline std::unique_ptr<TwObject> create(const std::u16string& type) {
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, TwString(type), false);
    return object;
}

// Pins the datastore clock to a time for the life of the object.
class FixedClock : public TwDatastoreClock::Source {
public:
    explicit FixedClock(int64_t micros) : m_micros(micros) { TwDatastoreClock::setSource(this); }
    ~FixedClock() override { TwDatastoreClock::setSource(nullptr); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
    int64_t nowMicros() const override { return m_micros; }
    void set(int64_t micros) { m_micros = micros; }

private:
    int64_t m_micros;
};

}  // namespace typestest
