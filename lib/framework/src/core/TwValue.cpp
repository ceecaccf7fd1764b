#include "TwValue.h"

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "TwBase64.h"
#include "TwContigBuf.h"
#include "TwLog.h"
#include "TwPath.h"
#include "TwXml.h"

// Exists from start-up for configuration; nothing writes to it.
[[maybe_unused]] TW_LOG_CATEGORY(s_log, "framework.value");

namespace {

}  // namespace

int TwValue::typeOfTag(uint8_t tag) {
    switch (tag) {
    case TwValue::TAG_NULL: return TwValue::TYPE_NULL;
    case TwValue::TAG_INT: return TwValue::TYPE_INT;
    case TwValue::TAG_UINT: return TwValue::TYPE_UINT;
    case TwValue::TAG_BOOL: return TwValue::TYPE_BOOL;
    case TwValue::TAG_STRING: return TwValue::TYPE_STRING;
    case TwValue::TAG_PATH: return TwValue::TYPE_PATH;
    default: return TwValue::TYPE_BINARY;
    }
}

namespace {

// The narrowest of 0, 1, 2, 4 and 8 bytes.
uint32_t integerWidth(uint64_t v) {
    if (v == 0)
        return 0;
    if ((v >> 32) == 0)
        return v < 256 ? 1 : v < 65536 ? 2 : 4;
    return 8;
}

// Bytes up to the first zero byte inside [p, p + n).
size_t textLength(const uint8_t* p, uint32_t n) {
    const void* zero = n ? std::memchr(p, 0, n) : nullptr;
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : n;
}

}  // namespace

TwString toWideFromUtf8(const char* text) { return fromUtf8(text ? text : ""); }

// ---------------------------------------------------------------------------------------------
// Setting

TwContigBuf& TwValue::writable() {
    if (m_buffer && m_buffer.use_count() == 1) {
        m_buffer->setLength(0);
    } else {
        m_buffer = std::make_shared<TwContigBuf>();
    }
    return *m_buffer;
}

void TwValue::setIntBlock(uint8_t tag, uint64_t bits) {
    TwContigBuf& b = writable();
    const uint32_t width = integerWidth(bits);
    b.beginBlock(tag, 0);
    uint8_t bytes[8];
    for (uint32_t i = 0; i < width; ++i)
        bytes[width - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    b.appendBytes(bytes, width);
    m_offset = b.endBlock();
}

void TwValue::setInt(int64_t v) { setIntBlock(TAG_INT, static_cast<uint64_t>(v)); }

void TwValue::setUInt(uint64_t v) { setIntBlock(TAG_UINT, v); }

void TwValue::setBool(bool v) {
    TwContigBuf& b = writable();
    b.beginBlock(TAG_BOOL, 0);
    b.appendU8(v ? 1 : 0);
    m_offset = b.endBlock();
}

void TwValue::setString(const char* text) {
    TwContigBuf& b = writable();
    b.beginBlock(TAG_STRING, 0);
    b.appendCString(text ? text : "");
    m_offset = b.endBlock();
}

void TwValue::setString(const std::string& text) { setString(text.c_str()); }

void TwValue::setString(const char16_t* text) {
    TwContigBuf& b = writable();
    b.beginBlock(TAG_STRING, 0);
    b.appendWideText(text ? text : u"");
    m_offset = b.endBlock();
}

void TwValue::setPath(const TwPath& path) {
    TwContigBuf& b = writable();
    b.beginBlock(TAG_PATH, 0);
    b.appendWideText(path.getText().c_str());
    m_offset = b.endBlock();
}

void TwValue::setBinary(const void* bytes, uint32_t length) {
    // The bytes may lie in this value's own buffer, which setting reuses: copy them first.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    TwContigBuf& b = writable();
    b.beginBlock(TAG_BINARY, 0);
    b.appendBytes(copy.data(), length);
    m_offset = b.endBlock();
}

void TwValue::reset() {
    m_buffer.reset();
    m_offset = 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

uint8_t TwValue::tag() const { return m_buffer ? m_buffer->getBlockTag(m_offset) : uint8_t(TAG_NULL); }

int TwValue::getType() const { return m_buffer ? typeOfTag(tag()) : TYPE_NULL; }

const uint8_t* TwValue::payload(uint32_t& length) const {
    if (!m_buffer) {
        length = 0;
        return nullptr;
    }
    const uint32_t start = m_buffer->dataStart(m_offset);
    const uint32_t end = m_buffer->blockEnd(m_offset);
    length = end > start ? end - start : 0;
    return m_buffer->pointerAt(start);
}

bool TwValue::readInteger(uint8_t wantedTag, uint64_t& out) const {
    out = 0;
    if (!m_buffer || tag() != wantedTag)
        return false;
    uint32_t n;
    const uint8_t* p = payload(n);
    if (n != 0 && n != 1 && n != 2 && n != 4 && n != 8)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        out = (out << 8) | p[i];
    return true;
}

bool TwValue::getInt64(int64_t& out) const {
    uint64_t bits;
    bool ok = readInteger(TAG_INT, bits);
    out = static_cast<int64_t>(bits);
    return ok;
}

bool TwValue::getInt32(int32_t& out) const {
    uint64_t bits;
    bool ok = readInteger(TAG_INT, bits);
    out = static_cast<int32_t>(bits);
    return ok;
}

bool TwValue::getInt16(int16_t& out) const {
    uint64_t bits;
    bool ok = readInteger(TAG_INT, bits);
    out = static_cast<int16_t>(bits);
    return ok;
}

bool TwValue::getInt8(int8_t& out) const {
    uint64_t bits;
    bool ok = readInteger(TAG_INT, bits);
    out = static_cast<int8_t>(bits);
    return ok;
}

bool TwValue::getUInt64(uint64_t& out) const { return readInteger(TAG_UINT, out); }

bool TwValue::getUInt32(uint32_t& out) const {
    uint64_t bits;
    bool ok = readInteger(TAG_UINT, bits);
    out = static_cast<uint32_t>(bits);
    return ok;
}

bool TwValue::getUInt16(uint16_t& out) const {
    uint64_t bits;
    bool ok = readInteger(TAG_UINT, bits);
    out = static_cast<uint16_t>(bits);
    return ok;
}

bool TwValue::getUInt8(uint8_t& out) const {
    uint64_t bits;
    bool ok = readInteger(TAG_UINT, bits);
    out = static_cast<uint8_t>(bits);
    return ok;
}

bool TwValue::getBool(bool& out) const {
    out = false;
    if (!m_buffer || tag() != TAG_BOOL)
        return false;
    uint32_t n;
    const uint8_t* p = payload(n);
    out = n > 0 && p[0] != 0;
    return true;
}

bool TwValue::getString(std::string& out) const {
    out.clear();
    if (!m_buffer || tag() != TAG_STRING)
        return false;
    uint32_t n;
    const uint8_t* p = payload(n);
    out.assign(reinterpret_cast<const char*>(p), textLength(p, n));
    return true;
}

bool TwValue::getString(TwString& out) const {
    out.clear();
    if (!m_buffer || tag() != TAG_STRING)
        return false;
    uint32_t n;
    const uint8_t* p = payload(n);
    decodeUtf8(reinterpret_cast<const char*>(p), textLength(p, n), out);
    return true;
}

bool TwValue::getPath(TwPath& out) const {
    out = TwPath(u'/');
    if (!m_buffer || tag() != TAG_PATH)
        return false;
    uint32_t n;
    const uint8_t* p = payload(n);
    TwString text;
    decodeUtf8(reinterpret_cast<const char*>(p), textLength(p, n), text);
    out = TwPath(text, u'/');
    return true;
}

bool TwValue::getBinary(TwByteSpan& out) const {
    uint32_t n;
    const uint8_t* p = payload(n);
    out = TwByteSpan(p, n);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Comparison

bool TwValue::equals(const TwValue& other, bool* sameType) const {
    const int t = getType();
    const bool same = t == other.getType();
    if (sameType)
        *sameType = same;
    if (!same)
        return false;
    if (t == TYPE_NULL)
        return true;
    TwByteSpan a, b;
    getBinary(a);
    other.getBinary(b);
    return a == b;
}

bool TwValue::operator!=(const TwValue& other) const {
    bool sameType;
    bool equal = equals(other, &sameType);
    return sameType && !equal;
}

bool TwValue::lessThan(const TwValue& other, bool* applied) const {
    const int t = getType();
    const bool applies = t == other.getType() && t != TYPE_NULL;
    if (applied)
        *applied = applies;
    if (!applies)
        return false;
    switch (t) {
    case TYPE_INT: {
        int64_t a, b;
        getInt64(a);
        other.getInt64(b);
        return a < b;
    }
    case TYPE_UINT: {
        uint64_t a, b;
        getUInt64(a);
        other.getUInt64(b);
        return a < b;
    }
    case TYPE_BOOL: {
        bool a, b;
        getBool(a);
        other.getBool(b);
        return !a && b;
    }
    case TYPE_STRING: {
        TwString a, b;
        getString(a);
        other.getString(b);
        return a < b;
    }
    case TYPE_PATH: {
        TwPath a, b;
        getPath(a);
        other.getPath(b);
        return a < b;
    }
    default: {
        TwByteSpan a, b;
        getBinary(a);
        other.getBinary(b);
        return a < b;
    }
    }
}

bool TwValue::operator<=(const TwValue& other) const {
    bool applied;
    bool greater = other.lessThan(*this, &applied);
    return applied && !greater;
}

bool TwValue::operator>=(const TwValue& other) const {
    bool applied;
    bool less = lessThan(other, &applied);
    return applied && !less;
}

// ---------------------------------------------------------------------------------------------
// Output

uint32_t TwValue::writeTo(TwContigBuf& buffer) const {
    if (!m_buffer)
        return buffer.writeBlock(TAG_NULL, 0, 0, 0);
    const uint32_t end = m_buffer->blockEnd(m_offset);
    const uint32_t size = end - m_offset;
    const uint32_t at = buffer.length();
    if (m_buffer.get() == &buffer) {
        // Growing the buffer may move the bytes being copied.
        std::vector<uint8_t> copy(m_buffer->pointerAt(m_offset), m_buffer->pointerAt(m_offset) + size);
        buffer.appendBytes(copy.data(), size);
    } else {
        buffer.appendBytes(m_buffer->pointerAt(m_offset), size);
    }
    return at;
}

void TwValue::detach() {
    if (!m_buffer)
        return;
    const uint32_t size = m_buffer->blockEnd(m_offset) - m_offset;
    if (m_buffer.use_count() == 1 && m_buffer->capacity() == size)
        return;
    // A buffer of exactly the block's size, so that a second detach changes nothing.
    auto own = std::make_shared<TwContigBuf>();
    own->assign(m_buffer->pointerAt(m_offset), size);
    m_offset = 0;
    m_buffer = std::move(own);
}

std::ostream& operator<<(std::ostream& os, const TwValue& value) {
    os << "[value ";
    switch (value.getType()) {
    case TwValue::TYPE_NULL:
        os << "null";
        break;
    case TwValue::TYPE_INT: {
        int64_t v;
        value.getInt64(v);
        os << "int " << std::to_string(v);
        break;
    }
    case TwValue::TYPE_UINT: {
        uint64_t v;
        value.getUInt64(v);
        os << "uint " << std::to_string(v);
        break;
    }
    case TwValue::TYPE_BOOL: {
        bool v;
        value.getBool(v);
        os << "bool " << (v ? 1 : 0);
        break;
    }
    case TwValue::TYPE_STRING: {
        TwString v;
        value.getString(v);
        os << "string '" << v << "'";
        break;
    }
    case TwValue::TYPE_PATH: {
        TwPath v;
        value.getPath(v);
        os << "path '" << v << "'";
        break;
    }
    default: {
        TwByteSpan v;
        value.getBinary(v);
        os << "binary '" << v << "'";
        break;
    }
    }
    return os << "]";
}

std::ostream& operator<<(std::ostream& os, const TwValue* value) {
    if (!value)
        return os << "null";
    return os << *value;
}

TwString TwValue::toString() const {
    std::ostringstream s;
    s << *this;
    return fromUtf8(s.str());
}

void TwValue::toXml(std::ostream& os, int depth) const {
    for (int i = 0; i < depth; ++i)
        os << '\t';
    const int type = getType();
    // Numbers go through std::to_string: the C locale, whatever the stream's locale.
    os << "<value type=\"" << std::to_string(type) << "\">";
    switch (type) {
    case TYPE_INT: {
        int64_t v;
        getInt64(v);
        os << std::to_string(v);
        break;
    }
    case TYPE_UINT: {
        uint64_t v;
        getUInt64(v);
        os << std::to_string(v);
        break;
    }
    case TYPE_BOOL: {
        bool v;
        getBool(v);
        os << (v ? "true" : "false");
        break;
    }
    case TYPE_STRING: {
        TwString v;
        getString(v);
        os << xmlEscape(v);
        break;
    }
    case TYPE_PATH: {
        TwPath v;
        getPath(v);
        os << xmlEscape(v.getText());
        break;
    }
    case TYPE_BINARY: {
        TwByteSpan v;
        getBinary(v);
        os << base64EncodeLines(v.data, v.length);
        break;
    }
    default:
        break;
    }
    os << "</value>\n";
    os.flush();
}

std::string TwValue::toXmlString() const {
    std::ostringstream s;
    toXml(s, 0);
    return s.str();
}

void TwValue::fromXml(const TwXml& element) {
    const int32_t type = element.getIntAttribute(u"type", true, 0);
    reset();
    switch (type) {
    case TYPE_INT:
        setInt(element.getTextInt64());
        break;
    case TYPE_UINT:
        setUInt(element.getTextUInt64());
        break;
    case TYPE_BOOL:
        setBool(element.getTextBool());
        break;
    case TYPE_STRING:
        setString(element.getText());
        break;
    case TYPE_PATH:
        setPath(TwPath(element.getText(), u'/'));
        break;
    case TYPE_BINARY: {
        std::vector<uint8_t> bytes = base64Decode(toUtf8(element.getText()));
        setBinary(bytes.data(), static_cast<uint32_t>(bytes.size()));
        break;
    }
    default:
        break;  // any other number leaves the value null
    }
}
