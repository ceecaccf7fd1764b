#pragma once
// One typed value (null, signed or unsigned integer, bool, text, path or bytes), kept as one
// encoded value block inside a shared contiguous buffer.
//
// Copies share the buffer and never copy bytes; setting a value rewrites its buffer only while
// nobody else shares it. A value may also view a value block inside a record's buffer.
//
// Block tags: 17 null, 18 int, 19 uint, 20 bool, 21 string (UTF-8 and a zero byte), 22 path
// (UTF-8 of the normalised text and a zero byte), 23 binary. Integers take 0, 1, 2, 4 or 8
// big-endian bytes: 0 takes none, and every negative number takes 8.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "TwByteSpan.h"
#include "TwString.h"

class TwContigBuf;
class TwPath;
class TwXml;

class TwValue {
public:
    // Value types, also the numbers of the XML form. 5 (record) belongs to record fields only.
    enum Type : int { TYPE_NULL = 0, TYPE_INT = 1, TYPE_UINT = 2, TYPE_BOOL = 3, TYPE_STRING = 4, TYPE_RECORD = 5,
                      TYPE_PATH = 6, TYPE_BINARY = 7 };
    enum Tag : uint8_t { TAG_NULL = 17, TAG_INT = 18, TAG_UINT = 19, TAG_BOOL = 20, TAG_STRING = 21, TAG_PATH = 22,
                         TAG_BINARY = 23 };
    // The value kind a block tag stands for (binary for any tag that is no value tag).
    static int typeOfTag(uint8_t tag);

    TwValue() = default;
    TwValue(const TwValue& other) = default;
    TwValue& operator=(const TwValue& other) = default;
    TwValue(TwValue&& other) noexcept = default;
    TwValue& operator=(TwValue&& other) noexcept = default;

    TwValue(int8_t v) { setInt(v); }
    TwValue(int16_t v) { setInt(v); }
    TwValue(int32_t v) { setInt(v); }
    TwValue(long v) { setInt(v); }
    TwValue(long long v) { setInt(v); }
    TwValue(uint8_t v) { setUInt(v); }
    TwValue(uint16_t v) { setUInt(v); }
    TwValue(uint32_t v) { setUInt(v); }
    TwValue(unsigned long v) { setUInt(v); }
    TwValue(unsigned long long v) { setUInt(v); }
    TwValue(bool v) { setBool(v); }
    // Narrow text is stored byte for byte up to its first zero byte.
    TwValue(const char* text) { setString(text); }
    TwValue(const std::string& text) { setString(text); }
    // Wide text is stored as UTF-8, each UTF-16 unit on its own.
    TwValue(const char16_t* text) { setString(text); }
    TwValue(const TwString& text) { setString(text); }
    TwValue(const TwPath& path) { setPath(path); }
    TwValue(const void* bytes, uint32_t length) { setBinary(bytes, length); }
    // A view onto the value block at offset in a shared buffer.
    TwValue(std::shared_ptr<TwContigBuf> buffer, uint32_t offset) : m_buffer(std::move(buffer)), m_offset(offset) {}

    // Re-setting reuses the buffer while this value is its only owner.
    void setInt(int64_t v);
    void setUInt(uint64_t v);
    void setBool(bool v);
    void setString(const char* text);
    void setString(const std::string& text);
    void setString(const char16_t* text);
    void setString(const TwString& text) { setString(text.c_str()); }
    void setPath(const TwPath& path);
    void setBinary(const void* bytes, uint32_t length);
    void reset();

    int getType() const;
    bool isNull() const { return getType() == TYPE_NULL; }
    // The getters succeed only for their own type and otherwise clear the output.
    bool getInt64(int64_t& out) const;
    bool getInt32(int32_t& out) const;
    bool getInt16(int16_t& out) const;
    bool getInt8(int8_t& out) const;
    bool getUInt64(uint64_t& out) const;
    bool getUInt32(uint32_t& out) const;
    bool getUInt16(uint16_t& out) const;
    bool getUInt8(uint8_t& out) const;
    bool getBool(bool& out) const;
    // The bytes up to the first zero byte, undecoded.
    bool getString(std::string& out) const;
    bool getString(TwString& out) const;
    bool getPath(TwPath& out) const;
    // The payload, whatever the type; empty for a null value. Always true.
    bool getBinary(TwByteSpan& out) const;

    // Same type and, unless null, the same payload bytes.
    bool equals(const TwValue& other, bool* sameType = nullptr) const;
    bool operator==(const TwValue& other) const { return equals(other); }
    // True only when the types are equal and the payloads differ.
    bool operator!=(const TwValue& other) const;
    // Defined for two values of one non-null type; applied reports whether it was.
    bool lessThan(const TwValue& other, bool* applied = nullptr) const;
    bool operator<(const TwValue& other) const { return lessThan(other); }
    bool operator>(const TwValue& other) const { return other.lessThan(*this); }
    bool operator<=(const TwValue& other) const;
    bool operator>=(const TwValue& other) const;

    // Appends the whole block to buffer and returns its offset there (a null block for null).
    uint32_t writeTo(TwContigBuf& buffer) const;
    // Gives the value a buffer of its own holding exactly its block.
    void detach();

    const std::shared_ptr<TwContigBuf>& getBuffer() const { return m_buffer; }
    uint32_t getOffset() const { return m_offset; }

    TwString toString() const;
    // depth tabs, <value type="N">content</value> and a line end.
    void toXml(std::ostream& os, int depth) const;
    std::string toXmlString() const;
    void fromXml(const TwXml& element);

private:
    TwContigBuf& writable();
    void setIntBlock(uint8_t tag, uint64_t bits);
    uint8_t tag() const;
    // The payload: pointer and length inside the buffer.
    const uint8_t* payload(uint32_t& length) const;
    bool readInteger(uint8_t wantedTag, uint64_t& out) const;

    std::shared_ptr<TwContigBuf> m_buffer;
    uint32_t m_offset = 0;
};

// "[value int 5]", "[value string 'abc']", "[value binary 'cb=2,data=[aff]']" ...
std::ostream& operator<<(std::ostream& os, const TwValue& value);
std::ostream& operator<<(std::ostream& os, const TwValue* value);

// A zero-terminated UTF-8 text to UTF-16; broken sequences become U+FFFD.
TwString toWideFromUtf8(const char* text);
