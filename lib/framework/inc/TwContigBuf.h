#pragma once
// A contiguous, growable byte buffer with big-endian accessors: the storage under records and
// messages. Owners share it through a reference-counted pointer; it frees its bytes with the
// last one.
#include <cstddef>
#include <cstdint>
#include <memory>

class TwContigBuf {
public:
    TwContigBuf() = default;
    explicit TwContigBuf(size_t capacity);
    TwContigBuf(const TwContigBuf&) = delete;
    TwContigBuf& operator=(const TwContigBuf&) = delete;

    uint8_t* data() { return m_data.get(); }
    const uint8_t* data() const { return m_data.get(); }
    // Bytes written so far: the limit of every read and write at an offset.
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }

    // Makes room for `additional` more bytes: when the used size plus the request exceeds the
    // capacity, grows to the largest of twice the capacity, the needed size and 32 bytes.
    void ensureCapacity(size_t additional);
    void appendU8(uint8_t value);
    void appendBytes(const void* bytes, size_t length);

    // Big-endian reads at an offset; a value that does not end before the used size throws
    // TwContigBufException "offset is past the end of buffer".
    uint8_t u8At(size_t offset) const;
    uint16_t u16At(size_t offset) const;
    uint32_t u32At(size_t offset) const;
    uint64_t u64At(size_t offset) const;

    // Big-endian writes inside the used size, which throw like the reads.
    void writeU8At(size_t offset, uint8_t value);
    void writeU16At(size_t offset, uint16_t value);
    void writeU32At(size_t offset, uint32_t value);
    void writeU64At(size_t offset, uint64_t value);

private:
    void checkRange(size_t offset, size_t length) const;
    uint64_t readAt(size_t offset, size_t length) const;
    void writeAt(size_t offset, size_t length, uint64_t value);

    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

using TwContigBufPtr = std::shared_ptr<TwContigBuf>;
