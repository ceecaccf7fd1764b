#include "TwContigBuf.h"

#include <algorithm>
#include <cstring>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.contig_buf");

TwContigBuf::TwContigBuf(size_t capacity) : m_data(capacity ? new uint8_t[capacity] : nullptr), m_capacity(capacity) {}

void TwContigBuf::ensureCapacity(size_t additional) {
    const size_t needed = m_size + additional;
    if (needed <= m_capacity)
        return;
    const size_t grown = std::max({m_capacity * 2, needed, size_t(32)});
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
    if (m_size)
        std::memcpy(bigger.get(), m_data.get(), m_size);
    m_data = std::move(bigger);
    m_capacity = grown;
}

void TwContigBuf::appendU8(uint8_t value) {
    ensureCapacity(1);
    m_data[m_size++] = value;
}

void TwContigBuf::appendBytes(const void* bytes, size_t length) {
    if (length == 0)
        return;
    ensureCapacity(length);
    std::memcpy(m_data.get() + m_size, bytes, length);
    m_size += length;
}

void TwContigBuf::checkRange(size_t offset, size_t length) const {
    if (offset >= m_size || length > m_size - offset)
        TW_THROW(s_log, TwContigBufException(u"offset is past the end of buffer"));
}

uint64_t TwContigBuf::readAt(size_t offset, size_t length) const {
    checkRange(offset, length);
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i)
        v = (v << 8) | m_data[offset + i];
    return v;
}

void TwContigBuf::writeAt(size_t offset, size_t length, uint64_t value) {
    checkRange(offset, length);
    for (size_t i = length; i > 0; --i, value >>= 8)
        m_data[offset + i - 1] = static_cast<uint8_t>(value);
}

uint8_t TwContigBuf::u8At(size_t offset) const { return static_cast<uint8_t>(readAt(offset, 1)); }
uint16_t TwContigBuf::u16At(size_t offset) const { return static_cast<uint16_t>(readAt(offset, 2)); }
uint32_t TwContigBuf::u32At(size_t offset) const { return static_cast<uint32_t>(readAt(offset, 4)); }
uint64_t TwContigBuf::u64At(size_t offset) const { return readAt(offset, 8); }

void TwContigBuf::writeU8At(size_t offset, uint8_t value) { writeAt(offset, 1, value); }
void TwContigBuf::writeU16At(size_t offset, uint16_t value) { writeAt(offset, 2, value); }
void TwContigBuf::writeU32At(size_t offset, uint32_t value) { writeAt(offset, 4, value); }
void TwContigBuf::writeU64At(size_t offset, uint64_t value) { writeAt(offset, 8, value); }
