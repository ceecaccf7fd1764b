#pragma once
// A growable, contiguous byte buffer addressed by absolute offsets, holding a record's block tree
// or a stand-alone value block.
//
// Every read is bounds-checked: the positional number accessors throw TwContigBufException
// "offset is past the end of buffer", the block and text readers "offset is passed the end of
// buffer". Growth reallocates, so offsets stay valid across it but addresses do not: take an
// address from pointerAt only for the duration of one copy.
//
// A block is: compact length L of what follows, one type byte, compact slot count, the slots
// (big-endian 32-bit child offsets) and the data.
#include <cstddef>
#include <cstdint>

#include "TwString.h"

class TwBuf;
class TwBufCursor;

class TwContigBuf {
public:
    // writeBlock options.
    enum : uint32_t { KEEP_SLOTS = 1, KEEP_DATA = 2 };

    TwContigBuf() = default;
    ~TwContigBuf();
    TwContigBuf(const TwContigBuf&) = delete;
    TwContigBuf& operator=(const TwContigBuf&) = delete;

    const uint8_t* data() const { return m_data; }
    uint32_t length() const { return m_length; }
    uint32_t capacity() const { return m_capacity; }
    uint32_t mark() const { return m_mark; }

    static size_t compactSize(uint64_t value);
    // The whole block's size, or L + 5 (room for the largest length prefix) with withReserve.
    static uint64_t blockSize(uint64_t count, uint64_t dataLength, bool withReserve);

    // Room for length + extra bytes: the larger of that and twice the capacity, at least 32.
    void reserve(uint64_t extra);
    void setLength(uint64_t newLength);

    // Takes ownership of a block allocated with array new.
    void adopt(uint8_t* block, uint32_t length, uint32_t capacity);
    void assign(const void* source, uint32_t length, uint32_t capacity);
    void assign(const void* source, uint32_t length) { assign(source, length, length); }
    void copyFrom(const TwContigBuf& other);
    void shrinkToFit();
    // Takes an owned TwBuf's storage over (it releases it), else copies its bytes.
    void adoptFrom(TwBuf& buf);
    // Reads exactly n bytes from the cursor to the end of the data.
    void appendFrom(TwBufCursor& cursor, uint32_t n);

    // Big-endian numbers at offsets; "offset is past the end of buffer" unless the bytes lie
    // wholly inside [0, length). The forms taking a position reference advance it.
    uint8_t readU8At(uint32_t offset) const {
        checkRange(offset, 1);
        return m_data[offset];
    }
    uint16_t readU16At(uint32_t offset) const {
        checkRange(offset, 2);
        return static_cast<uint16_t>((m_data[offset] << 8) | m_data[offset + 1]);
    }
    uint32_t readU32At(uint32_t offset) const {
        checkRange(offset, 4);
        const uint8_t* p = m_data + offset;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    uint64_t readU64At(uint32_t offset) const;
    uint8_t readU8(uint32_t& position) const {
        uint8_t v = readU8At(position);
        position += 1;
        return v;
    }
    uint16_t readU16(uint32_t& position) const {
        uint16_t v = readU16At(position);
        position += 2;
        return v;
    }
    uint32_t readU32(uint32_t& position) const {
        uint32_t v = readU32At(position);
        position += 4;
        return v;
    }
    uint64_t readU64(uint32_t& position) const;
    void writeU8At(uint32_t offset, uint8_t value);
    void writeU16At(uint32_t offset, uint16_t value);
    void writeU32At(uint32_t offset, uint32_t value);
    void writeU64At(uint32_t offset, uint64_t value);

    // Appending at the end, growing as needed.
    void appendU8(uint8_t value);
    void appendU32(uint32_t value);
    void appendBytes(const void* bytes, uint32_t n);
    // The bytes and their zero terminator.
    void appendCString(const char* text);
    void appendCompact(uint64_t value);
    // A zero-terminated UTF-16 text as UTF-8, each unit on its own, then a zero byte.
    void appendWideText(const char16_t* text);

    void writeCompactAt(uint32_t& position, uint64_t value);
    uint64_t readCompactAt(uint32_t& position) const {
        const uint8_t b = readU8(position);
        return b < 253 ? b : readLongCompact(b, position);
    }

    // Appends a block; slots zeroed unless KEEP_SLOTS; data zeroed unless KEEP_DATA.
    uint32_t writeBlock(uint8_t type, uint32_t count, uint32_t dataLength, uint32_t options);
    // Starts a block whose data length is not known yet; the caller appends the data.
    void beginBlock(uint8_t type, uint32_t count);
    // Writes the length of the block begun last and returns its offset.
    uint32_t endBlock();

    // Position of slot index of the block at blockOffset (its 4 bytes inside the buffer).
    uint32_t slotAt(uint32_t blockOffset, uint32_t index) const;
    uint32_t readSlot(uint32_t blockOffset, uint32_t index) const { return readU32At(slotAt(blockOffset, index)); }
    void writeSlot(uint32_t blockOffset, uint32_t index, uint32_t value) { writeU32At(slotAt(blockOffset, index), value); }
    uint8_t getBlockTag(uint32_t blockOffset) const;
    uint32_t getSlotCount(uint32_t blockOffset) const;
    // Offset of the block's data: after its length, type, count and slots.
    uint32_t dataStart(uint32_t blockOffset) const;
    // Offset just past the block; "offset is passed the end of buffer" when that lies beyond
    // the buffer.
    uint32_t blockEnd(uint32_t blockOffset) const;
    // The data's length; 0 for a block whose slots reach past its end.
    uint32_t getPayloadLength(uint32_t blockOffset) const;

    // The zero-terminated text at position (its zero byte inside the buffer); advances past it.
    const char* readTextAt(uint32_t& position) const;
    // The text in a block's data, up to a zero byte that must lie inside the block.
    const char* blockText(uint32_t blockOffset, uint32_t* textLength = nullptr) const;
    // The address of the byte at offset (offset == length addresses the end).
    const uint8_t* pointerAt(uint32_t offset) const;
    uint8_t* writablePointerAt(uint32_t offset);

    // The failures of the accessors, logged and thrown.
    [[noreturn]] static void throwPastEnd();
    [[noreturn]] static void throwPassedEnd();

private:
    void checkRange(uint32_t offset, uint32_t size) const {
        if (offset >= m_length || uint64_t(offset) + size > m_length)
            throwPastEnd();
    }
    uint64_t readLongCompact(uint8_t marker, uint32_t& position) const;

    uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
    uint32_t m_capacity = 0;
    uint32_t m_mark = 0;
};
