#pragma once
// The framework's binary codec and byte store.
//
// Serialized data is written to and read from a TwBufChain, a singly linked list of byte
// chunks, through TwBufCursors. A cursor reads or writes across chunk borders without the
// caller noticing. Fixed-width integers are big-endian; unsigned counts use the compact form of
// 1, 3, 5 or 9 bytes; strings are a compact byte length followed by UTF-8, one UTF-16 unit at a
// time. A chain that is not seekable is a stream buffer: a reader frees each chunk once it and
// every other cursor have left it. Device operations hand chunk memory straight to the socket,
// TLS session or file, so bytes are not copied on the way in or out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TwString.h"

struct ssl_st;

// One contiguous byte area: [data, dataEnd) holds the valid bytes, [data, capacityEnd) is
// allocated. An owned area was allocated with array new and is freed with array delete; a
// borrowed area is never written into or freed.
class TwBuf {
public:
    TwBuf() = default;
    TwBuf(uint8_t* data, size_t capacity, size_t length, bool ownsData);
    TwBuf(const TwBuf& other);
    TwBuf& operator=(const TwBuf& other);
    ~TwBuf();

    uint8_t* data() const { return m_data; }
    uint8_t* dataEnd() const { return m_dataEnd; }
    uint8_t* capacityEnd() const { return m_capacityEnd; }
    size_t length() const { return static_cast<size_t>(m_dataEnd - m_data); }
    size_t capacity() const { return static_cast<size_t>(m_capacityEnd - m_data); }
    bool ownsData() const { return m_ownsData; }

    // Copies n bytes in, reusing an owned area that is large enough.
    void assign(const void* bytes, size_t n);
    // Frees the owned area, then takes the given one.
    void reset(uint8_t* data, size_t capacity, size_t length, bool ownsData);
    // Hands an owned area to the caller (array delete); null for a borrowed one. Leaves the
    // TwBuf empty and owning.
    uint8_t* release();
    // Moves the end of the valid bytes (kept inside the capacity).
    void setDataEnd(uint8_t* end) { m_dataEnd = end; }

private:
    uint8_t* m_data = nullptr;
    uint8_t* m_dataEnd = nullptr;
    uint8_t* m_capacityEnd = nullptr;
    bool m_ownsData = true;
};

bool operator==(const TwBuf& a, const TwBuf& b);
inline bool operator!=(const TwBuf& a, const TwBuf& b) { return !(a == b); }
// Unsigned bytes over the shorter length, the shorter first when one is a prefix.
bool operator<(const TwBuf& a, const TwBuf& b);

// One link of a chain.
struct TwBufChunk {
    TwBufChunk() = default;
    TwBufChunk(uint8_t* data, size_t capacity, size_t length, bool ownsData) : buf(data, capacity, length, ownsData) {}
    TwBufChunk(const TwBufChunk&) = delete;
    TwBufChunk& operator=(const TwBufChunk&) = delete;

    TwBuf buf;
    TwBufChunk* next = nullptr;
    bool consumed = false;  // a cursor has read from it
    int32_t refCount = 1;   // cursors standing on it; a new chunk belongs to the cursor that made it
    // Where the chunk's first byte lies in the chain's bytes (freed chunks included), kept by
    // the chain so that a cursor's remaining() and the chain's totalLength() take constant time.
    uint64_t start = 0;
};

class TwBufCursor;

class TwBufChain {
public:
    TwBufChain(bool seekable, uint32_t chunkSize);
    ~TwBufChain();
    TwBufChain(const TwBufChain&) = delete;
    TwBufChain& operator=(const TwBufChain&) = delete;

    bool isSeekable() const { return m_seekable; }
    uint32_t chunkSize() const { return m_chunkSize; }
    TwBufChunk* head() const { return m_head; }

    // The chain owns the chunk from then on. Its length counts from here: a chunk's bytes change
    // only through the chain's cursors.
    void append(TwBufChunk* chunk);
    // A chunk with an owned area of chunkSize bytes, appended; its reference is the caller's.
    TwBufChunk* addChunk();
    // The chunk after current (the head for null), its count raised; current is released.
    TwBufChunk* nextChunk(TwBufChunk* current);
    // Lowers the count; on a stream buffer a consumed chunk that nobody stands on is freed.
    void releaseChunk(TwBufChunk* chunk);
    // Constant time.
    uint64_t totalLength() const { return m_head ? m_end - m_head->start : 0; }
    // One chunk's TwBuf that holds every byte of the chain (copies only when needed).
    TwBuf& flatten();
    // Deletes every chunk and resets every cursor.
    void clear();
    // Appends each chunk to other, then empties this chain without deleting anything.
    void moveChunksTo(TwBufChain& other);

private:
    friend class TwBufCursor;
    void addCursor(TwBufCursor* cursor) { m_cursors.push_back(cursor); }
    void removeCursor(TwBufCursor* cursor);
    void unlinkAll();
    // A cursor wrote past the data end of chunk (by grow bytes).
    void grew(TwBufChunk* chunk, uint64_t grow);

    TwBufChunk* m_head = nullptr;
    TwBufChunk** m_tailLink = &m_head;
    bool m_seekable;
    uint32_t m_chunkSize;
    std::vector<TwBufCursor*> m_cursors;
    uint64_t m_end = 0;  // where the last chunk's data ends, counted as TwBufChunk::start
};

// A reading or a writing position on a chain. A chain may carry a writer and a trailing reader.
class TwBufCursor {
public:
    explicit TwBufCursor(TwBufChain& chain);
    ~TwBufCursor();
    TwBufCursor(const TwBufCursor&) = delete;
    TwBufCursor& operator=(const TwBufCursor&) = delete;

    TwBufChain* chain() const { return m_chain; }
    // Bytes passed since construction or the last reset.
    uint64_t position() const { return m_position; }
    void reset();

    // Reading. Short reads of fixed-width values throw TwIoException "Incomplete Read".
    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    uint64_t readU64();
    int8_t readI8() { return static_cast<int8_t>(readU8()); }
    int16_t readI16() { return static_cast<int16_t>(readU16()); }
    int32_t readI32() { return static_cast<int32_t>(readU32()); }
    int64_t readI64() { return static_cast<int64_t>(readU64()); }
    uint64_t readCompact();
    // Replaces out; a negative byteCount reads the compact byte length first. Every byte is
    // consumed; broken sequences decode to U+FFFD, four-byte ones to a surrogate pair.
    void readString(TwString& out, int64_t byteCount = -1);
    size_t read(void* dest, size_t n);
    void readExact(void* dest, size_t n);
    // Copies up to n bytes onwards without moving; 0 when the cursor stands on no chunk.
    size_t peek(void* dest, size_t n) const;
    // Throws TwIoException "End of data reached" when the data ends first.
    void skip(uint64_t n);
    // Backwards needs a seekable chain ("Buffer not seekable").
    void seek(uint64_t pos);
    void rewind();
    // Bytes from the cursor to the end of the chain; nothing is consumed. Constant time.
    uint64_t remaining();
    size_t copyTo(TwBufCursor& writer, size_t n);
    void copyExact(TwBufCursor& writer, size_t n);

    // Writing; never fails short.
    void writeU8(uint8_t v);
    void writeU16(uint16_t v);
    void writeU32(uint32_t v);
    void writeU64(uint64_t v);
    void writeI8(int8_t v) { writeU8(static_cast<uint8_t>(v)); }
    void writeI16(int16_t v) { writeU16(static_cast<uint16_t>(v)); }
    void writeI32(int32_t v) { writeU32(static_cast<uint32_t>(v)); }
    void writeI64(int64_t v) { writeU64(static_cast<uint64_t>(v)); }
    void writeCompact(uint64_t v);
    // The text up to its first zero unit as UTF-8, each unit on its own, after its compact
    // byte length when withLength is set.
    void writeString(const char16_t* text, bool withLength = true);
    void writeString(const TwString& text, bool withLength = true) { writeString(text.c_str(), withLength); }
    void write(const void* bytes, size_t n);

    // Devices. Each moves at most one span (the filled or free part of one chunk); callers
    // loop. Results: the count moved, 0 at the end of a stream, -1 with errno set.
    long sendToSocket(int socket, size_t n);
    long sendToTls(ssl_st* session, size_t n);
    long writeToFile(int fd, size_t n);
    long recvFromSocket(int socket, size_t n);
    long recvFromTls(ssl_st* session, size_t n);
    long readFromFile(int fd, size_t n);
    // Hands itself and min(n, free span) to handle.read(cursor, count), which fills the cursor
    // from the handle's device; returns that call's count.
    template <class Handle>
    uint64_t readFromUrl(Handle& handle, uint64_t n) {
        uint8_t* p = nullptr;
        size_t span = writableSpan(static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)), &p);
        return handle.read(*this, span);
    }

    // The contiguous bytes available to read next (up to n), entering the next chunk when the
    // current one is used up; 0 when there are none yet.
    size_t readableSpan(size_t n, const uint8_t** p);
    void advanceRead(size_t n);
    // The contiguous room to write next (up to n), allocating a chunk when needed.
    size_t writableSpan(size_t n, uint8_t** p);
    void advanceWrite(size_t n);

private:
    friend class TwBufChain;
    bool advanceChunk(bool allocate);
    void detach() { m_chain = nullptr; reset(); }

    TwBufChain* m_chain;
    TwBufChunk* m_chunk = nullptr;
    uint8_t* m_pointer = nullptr;
    uint64_t m_position = 0;
};

// Length of v's compact form: 1, 3, 5 or 9 bytes.
inline size_t compactSize(uint64_t v) {
    return v < 253 ? 1 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFFu ? 5 : 9;
}
// The bytes writeString(text, true) produces.
uint64_t stringSize(const char16_t* text);
inline uint64_t stringSize(const TwString& text) { return stringSize(text.c_str()); }
