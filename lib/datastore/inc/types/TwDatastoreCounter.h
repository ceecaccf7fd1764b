#pragma once
// A serial counter: one unsigned 64-bit value under a path of its own, living only in the
// volume that holds it ("f" 12). The volume's counter operation creates, checks and stores it
// atomically; the object itself only holds and adds.
//
// Stored field after the base fields: "val" (uint64, required, flag 128); 4294967295 in a new
// counter.
#include <cstdint>

#include "TwDatastoreObject.h"

class TwDatastoreCounter : public TwDatastoreObject {
public:
    enum : uint64_t { INITIAL_VALUE = 4294967295u };

    TwDatastoreCounter();
    ~TwDatastoreCounter() override;

    uint64_t getValue() const { return m_value; }
    void setValue(uint64_t value) { m_value = value; }
    // Adds modulo 2^64 (the volume refuses a sum that would wrap) and returns the new value.
    uint64_t add(uint64_t amount) { return m_value += amount; }

    void exchange(TwRecordExchange& ex) override;

private:
    uint64_t m_value = INITIAL_VALUE;
};
