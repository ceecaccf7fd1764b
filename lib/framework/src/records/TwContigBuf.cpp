#include "TwContigBuf.h"

#include <algorithm>
#include <cstring>

#include "TwBuf.h"
#include "TwException.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.contigbuf");

void TwContigBuf::throwPastEnd() { TW_THROW(s_log, TwContigBufException(u"offset is past the end of buffer")); }

void TwContigBuf::throwPassedEnd() { TW_THROW(s_log, TwContigBufException(u"offset is passed the end of buffer")); }

namespace {

[[noreturn]] void passedEnd() { TwContigBuf::throwPassedEnd(); }

}  // namespace

TwContigBuf::~TwContigBuf() { delete[] m_data; }

size_t TwContigBuf::compactSize(uint64_t value) { return ::compactSize(value); }

uint64_t TwContigBuf::blockSize(uint64_t count, uint64_t dataLength, bool withReserve) {
    const uint64_t l = 4 * count + dataLength + compactSize(count) + 1;
    return withReserve ? l + 5 : compactSize(l) + l;
}

void TwContigBuf::reserve(uint64_t extra) {
    const uint64_t needed = uint64_t(m_length) + extra;
    if (needed <= m_capacity)
        return;
    if (needed > UINT32_MAX)
        TW_THROW(s_log, TwContigBufException(u"buffer would exceed 4 GB"));
    uint64_t cap = std::max<uint64_t>(needed, uint64_t(m_capacity) * 2);
    cap = std::max<uint64_t>(std::min<uint64_t>(cap, UINT32_MAX), 32);
    auto* block = new uint8_t[cap];
    if (m_length)
        std::memcpy(block, m_data, m_length);
    delete[] m_data;
    m_data = block;
    m_capacity = static_cast<uint32_t>(cap);
}

void TwContigBuf::setLength(uint64_t newLength) {
    if (newLength > m_capacity)
        reserve(newLength - m_length);
    m_length = static_cast<uint32_t>(newLength);
}

void TwContigBuf::adopt(uint8_t* block, uint32_t length, uint32_t capacity) {
    if (!block && (m_capacity != 0 || capacity != 0))
        TW_THROW(s_log, TwContigBufException(u"invalid data"));
    if (block != m_data)
        delete[] m_data;
    m_data = block;
    m_length = std::min(length, capacity);
    m_capacity = capacity;
}

void TwContigBuf::assign(const void* source, uint32_t length, uint32_t capacity) {
    uint8_t* block = capacity ? new uint8_t[capacity] : nullptr;
    const uint32_t n = std::min(length, capacity);
    if (source && n)
        std::memcpy(block, source, n);
    if (!block) {
        // An empty buffer: drop the present block without tripping adopt's null check.
        delete[] m_data;
        m_data = nullptr;
        m_capacity = 0;
    }
    adopt(block, n, capacity);
}

void TwContigBuf::copyFrom(const TwContigBuf& other) {
    if (&other != this)
        assign(other.m_data, other.m_length, other.m_length);
}

void TwContigBuf::shrinkToFit() {
    if (m_length < m_capacity)
        assign(m_data, m_length, m_length);
}

void TwContigBuf::adoptFrom(TwBuf& buf) {
    if (buf.ownsData()) {
        const auto length = static_cast<uint32_t>(buf.length());
        const auto capacity = static_cast<uint32_t>(buf.capacity());
        uint8_t* block = buf.release();
        if (!block) {
            assign(nullptr, 0, 0);
            return;
        }
        adopt(block, length, capacity);
    } else {
        assign(buf.data(), static_cast<uint32_t>(buf.length()));
    }
}

void TwContigBuf::appendFrom(TwBufCursor& cursor, uint32_t n) {
    reserve(n);
    cursor.readExact(m_data + m_length, n);
    m_length += n;
}

// ---------------------------------------------------------------------------------------------
// Positional numbers

uint64_t TwContigBuf::readU64At(uint32_t offset) const {
    checkRange(offset, 8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | m_data[offset + i];
    return v;
}

uint64_t TwContigBuf::readU64(uint32_t& position) const {
    uint64_t v = readU64At(position);
    position += 8;
    return v;
}

void TwContigBuf::writeU8At(uint32_t offset, uint8_t value) {
    checkRange(offset, 1);
    m_data[offset] = value;
}

void TwContigBuf::writeU16At(uint32_t offset, uint16_t value) {
    checkRange(offset, 2);
    m_data[offset] = uint8_t(value >> 8);
    m_data[offset + 1] = uint8_t(value);
}

void TwContigBuf::writeU32At(uint32_t offset, uint32_t value) {
    checkRange(offset, 4);
    uint8_t* p = m_data + offset;
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

void TwContigBuf::writeU64At(uint32_t offset, uint64_t value) {
    checkRange(offset, 8);
    for (int i = 7; i >= 0; --i, value >>= 8)
        m_data[offset + i] = uint8_t(value);
}

// ---------------------------------------------------------------------------------------------
// Appending

void TwContigBuf::appendU8(uint8_t value) {
    reserve(1);
    m_data[m_length++] = value;
}

void TwContigBuf::appendU32(uint32_t value) {
    reserve(4);
    m_length += 4;
    writeU32At(m_length - 4, value);
}

void TwContigBuf::appendBytes(const void* bytes, uint32_t n) {
    if (!n)
        return;
    reserve(n);
    std::memmove(m_data + m_length, bytes, n);
    m_length += n;
}

void TwContigBuf::appendCString(const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    if (n >= UINT32_MAX)
        TW_THROW(s_log, TwContigBufException(u"buffer would exceed 4 GB"));
    reserve(n + 1);
    if (n)
        std::memcpy(m_data + m_length, text, n);
    m_data[m_length + n] = 0;
    m_length += static_cast<uint32_t>(n + 1);
}

void TwContigBuf::appendCompact(uint64_t value) {
    const size_t n = compactSize(value);
    reserve(n);
    uint32_t pos = m_length;
    m_length += static_cast<uint32_t>(n);
    writeCompactAt(pos, value);
}

void TwContigBuf::appendWideText(const char16_t* text) {
    uint64_t n = 0;
    for (const char16_t* p = text; p && *p; ++p)
        n += static_cast<uint64_t>(utf8CharLength(*p));
    reserve(n + 1);
    char* out = reinterpret_cast<char*>(m_data + m_length);
    for (const char16_t* p = text; p && *p; ++p)
        out += encodeUtf8Char(*p, out);
    *out = 0;
    m_length += static_cast<uint32_t>(n + 1);
}

void TwContigBuf::writeCompactAt(uint32_t& position, uint64_t value) {
    if (value < 253) {
        writeU8At(position, static_cast<uint8_t>(value));
        position += 1;
    } else if (value <= 0xFFFF) {
        writeU8At(position, 255);
        writeU16At(position + 1, static_cast<uint16_t>(value));
        position += 3;
    } else if (value <= 0xFFFFFFFFu) {
        writeU8At(position, 254);
        writeU32At(position + 1, static_cast<uint32_t>(value));
        position += 5;
    } else {
        writeU8At(position, 253);
        writeU64At(position + 1, value);
        position += 9;
    }
}

uint64_t TwContigBuf::readLongCompact(uint8_t marker, uint32_t& position) const {
    switch (marker) {
    case 253:
        return readU64(position);
    case 254:
        return readU32(position);
    default:
        return readU16(position);
    }
}

// ---------------------------------------------------------------------------------------------
// Blocks

uint32_t TwContigBuf::writeBlock(uint8_t type, uint32_t count, uint32_t dataLength, uint32_t options) {
    const uint32_t p = m_length;
    const uint64_t l = 4 * uint64_t(count) + dataLength + compactSize(count) + 1;
    setLength(uint64_t(p) + compactSize(l) + l);
    uint32_t pos = p;
    writeCompactAt(pos, l);
    writeU8At(pos++, type);
    writeCompactAt(pos, count);
    if (!(options & KEEP_SLOTS) && count)
        std::memset(m_data + pos, 0, 4 * size_t(count));
    if (options & KEEP_DATA)
        return p;
    const uint64_t start = uint64_t(pos) + 4 * uint64_t(count);
    if (start > m_length)
        passedEnd();
    if (dataLength)
        std::memset(m_data + start, 0, dataLength);
    return p;
}

void TwContigBuf::beginBlock(uint8_t type, uint32_t count) {
    m_mark = m_length;
    setLength(uint64_t(m_length) + blockSize(count, 0, true));
    // The reserved length bytes are zeroed so that no stale heap bytes stay in the buffer.
    std::memset(m_data + m_mark, 0, 5);
    uint32_t pos = m_mark + 5;
    writeU8At(pos++, type);
    writeCompactAt(pos, count);
    if (count)
        std::memset(m_data + pos, 0, 4 * size_t(count));
}

uint32_t TwContigBuf::endBlock() {
    const uint32_t l = m_length - m_mark - 5;
    uint32_t start = m_mark + 5 - static_cast<uint32_t>(compactSize(l));
    m_mark = start;
    writeCompactAt(start, l);
    return m_mark;
}

uint32_t TwContigBuf::slotAt(uint32_t blockOffset, uint32_t index) const {
    uint32_t pos = blockOffset;
    readCompactAt(pos);
    pos += 1;  // type
    if (pos > m_length)
        passedEnd();
    readCompactAt(pos);
    const uint64_t slot = uint64_t(pos) + 4 * uint64_t(index);
    if (slot + 4 > m_length)
        passedEnd();
    return static_cast<uint32_t>(slot);
}

uint8_t TwContigBuf::getBlockTag(uint32_t blockOffset) const {
    uint32_t pos = blockOffset;
    readCompactAt(pos);
    return readU8At(pos);
}

uint32_t TwContigBuf::getSlotCount(uint32_t blockOffset) const {
    uint32_t pos = blockOffset;
    readCompactAt(pos);
    pos += 1;
    uint64_t count = readCompactAt(pos);
    if (count > m_length)
        passedEnd();  // more slots than bytes: not a block of this buffer
    return static_cast<uint32_t>(count);
}

uint32_t TwContigBuf::dataStart(uint32_t blockOffset) const {
    uint32_t pos = blockOffset;
    readCompactAt(pos);
    pos += 1;
    if (pos > m_length)
        passedEnd();
    const uint64_t count = readCompactAt(pos);
    const uint64_t start = uint64_t(pos) + 4 * count;
    if (count > m_length || start > m_length)
        passedEnd();
    return static_cast<uint32_t>(start);
}

uint32_t TwContigBuf::blockEnd(uint32_t blockOffset) const {
    uint32_t pos = blockOffset;
    const uint64_t l = readCompactAt(pos);
    const uint64_t end = uint64_t(pos) + l;
    if (l > m_length || end > m_length)
        passedEnd();
    return static_cast<uint32_t>(end);
}

uint32_t TwContigBuf::getPayloadLength(uint32_t blockOffset) const {
    const uint32_t end = blockEnd(blockOffset);
    const uint32_t start = dataStart(blockOffset);
    return end > start ? end - start : 0;
}

const char* TwContigBuf::readTextAt(uint32_t& position) const {
    if (position >= m_length)
        passedEnd();
    const void* zero = std::memchr(m_data + position, 0, m_length - position);
    if (!zero)
        passedEnd();
    const char* text = reinterpret_cast<const char*>(m_data + position);
    position = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - m_data) + 1;
    return text;
}

const char* TwContigBuf::blockText(uint32_t blockOffset, uint32_t* textLength) const {
    const uint32_t end = blockEnd(blockOffset);
    const uint32_t start = dataStart(blockOffset);
    if (start >= end)
        passedEnd();
    const void* zero = std::memchr(m_data + start, 0, end - start);
    if (!zero)
        passedEnd();
    if (textLength)
        *textLength = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - (m_data + start));
    return reinterpret_cast<const char*>(m_data + start);
}

const uint8_t* TwContigBuf::pointerAt(uint32_t offset) const {
    if (offset > m_length)
        passedEnd();
    return m_data + offset;
}

uint8_t* TwContigBuf::writablePointerAt(uint32_t offset) {
    if (offset > m_length)
        passedEnd();
    return m_data + offset;
}
