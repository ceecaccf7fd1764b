#pragma once
// The serialized record: the one data format of the system.
//
// In memory a record is a view: a shared handle on a TwContigBuf, the offset of a root block in
// it and the record's object type. Nothing is unpacked; reads walk the blocks in place and
// writes append new blocks and rewire slots. Block types: 1 record (slot 0 table of contents,
// slot 1 object-type string), 2 table of contents (field offsets sorted by name, a 32-bit used
// count as data), 3 field (slot 0 name, slot 1 value, slot 2 revision; flags as data), 4 revision
// (four compact numbers), 17 to 23 values (TwValue.h).
//
// The buffer holder is a shared pointer to a shared pointer: live views, field references and
// iterators share the outer one, copies of a record share the inner one. A write first replaces
// a shared inner buffer by a private copy (copy-on-write), which every owner of the outer holder
// then sees.
//
// A serialized record is the 13-byte header (size, "TW\0", major, minor, root offset) followed
// by the compacted block tree. Reading validates the whole tree before trusting it; a failed read
// leaves the target record unchanged.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "TwObject.h"
#include "TwSerializable.h"

class TwBuf;
class TwContigBuf;
class TwRecord;
class TwValue;

using TwRecordStorage = std::shared_ptr<std::shared_ptr<TwContigBuf>>;

struct TwRevisionPair {
    uint32_t volume = 0;
    uint32_t number = 0;
    bool operator==(const TwRevisionPair& o) const { return volume == o.volume && number == o.number; }
    bool operator!=(const TwRevisionPair& o) const { return !(*this == o); }
};

// A field's revision: the master pair and the current pair. A current volume of 0 marks a local
// change.
struct TwRevision {
    TwRevisionPair master;
    TwRevisionPair current;
    bool isZero() const { return master == TwRevisionPair() && current == TwRevisionPair(); }
    bool operator==(const TwRevision& o) const { return master == o.master && current == o.current; }
    bool operator!=(const TwRevision& o) const { return !(*this == o); }
};

// "volume.number"; a revision prints its master pair, ".", its current pair.
std::ostream& operator<<(std::ostream& os, const TwRevisionPair& pair);
std::ostream& operator<<(std::ostream& os, const TwRevision& revision);

// A handle on one field of a record.
class TwRecordField {
public:
    // Flags stored with a field (masked with MASK) and the two that only setters take.
    enum Flags : uint8_t {
        LOCAL = 0x01,
        MANUALLY_RESOLVED = 0x04,
        CARRIED = 0x08,
        BLOB = 0x20,  // setters: store a sub-record as one binary value
        DROPPED = 0x40,
        KEEP_FLAGS = 0x80,  // setters: keep the field's present flags
        MASK = 0x4D,
    };

    TwRecordField() = default;
    TwRecordField(TwRecordStorage holder, uint32_t offset) : m_holder(std::move(holder)), m_offset(offset) {}

    bool isValid() const;
    void reset();
    uint32_t getOffset() const { return m_offset; }
    const TwRecordStorage& getStorage() const { return m_holder; }

    // Reads; an invalid handle throws TwRecordException "invalid field object".
    std::string name() const;
    uint8_t flags() const;
    // 0 null (also no value block), 1 int, 2 uint, 3 bool, 4 string, 5 record, 6 path, 7 binary.
    int valueType() const;
    uint32_t valueOffset() const;
    TwRevision revision() const;
    bool isLocallyChanged() const { return revision().current.volume == 0; }
    // A view onto the value block (shares the buffer); false with a null value for a record.
    bool getValue(TwValue& out) const;
    // A copy of the sub-record (a binary value is read as a stored block tree); otherwise the
    // output is cleared and false returned.
    bool getRecord(TwRecord& out) const;
    // A live view of the sub-record: its writes go into this record.
    bool openRecord(TwRecord& out) const;
    // Loads the object from the sub-record; false when there is none.
    bool loadObject(TwObject& object) const;

    // Writes; each takes the writable buffer first.
    void setFlags(uint8_t flags);
    void setRevision(const TwRevision& revision);
    // Marks the field locally changed (current volume 0).
    void markChanged();
    // An equal value on a field with a synchronised revision is not rewritten.
    void setValue(const TwValue& value, uint8_t flags);
    // Makes the field an empty sub-record unless it is one already.
    void makeRecord(uint32_t capacity);
    void setObject(TwObject& object, uint8_t flags);
    // Stores the record's compacted block tree, root at offset 0, as one binary value.
    void setRecordAsBinary(const TwRecord& record, uint8_t flags);

    // The block validation from this field's block.
    void validate() const;

private:
    void checkValid() const;
    const TwContigBuf& buffer() const { return **m_holder; }
    TwContigBuf& writable() const;
    uint32_t slot(uint32_t index) const;

    TwRecordStorage m_holder;
    uint32_t m_offset = 0;
};

// Walks a record's fields in table (name) order.
class TwRecordFieldIterator {
public:
    TwRecordFieldIterator() = default;
    TwRecordFieldIterator(const TwRecord& record, uint32_t index, bool end = false);

    bool hasMore() const;
    // The field at the index (an empty handle when there is none).
    const TwRecordField& current() const;
    TwRecordFieldIterator& operator++() {
        ++m_index;
        return *this;
    }
    uint32_t getIndex() const { return m_index; }
    void setIndex(uint32_t index) { m_index = index; }

    bool operator==(const TwRecordFieldIterator& other) const;
    bool operator!=(const TwRecordFieldIterator& other) const { return !(*this == other); }

private:
    TwRecordStorage m_holder;
    uint32_t m_root = 0;
    uint32_t m_index = 0;
    mutable TwRecordField m_current;
    bool m_end = false;
};

class TwRecord : public TwSerializable {
public:
    enum NoStorage { noStorage };
    // Copy options.
    enum : uint32_t { CLEAR_REVISIONS = 1 };
    enum : uint32_t { HEADER_SIZE = 13 };

    // A new buffer with an empty root and a table of contents of 32 slots.
    TwRecord();
    // No buffer, root 0, empty type: a target for a read.
    explicit TwRecord(NoStorage);
    // Shares the other record's bytes until one of them writes.
    TwRecord(const TwRecord& other, uint32_t options = 0);
    TwRecord& operator=(const TwRecord& other);
    ~TwRecord() override;

    // Writes a root block and an empty table of contents; returns the root's offset.
    static uint32_t initBlocks(TwContigBuf& buffer, uint32_t capacity);
    // A new outer holder around the buffer, with that root.
    void setView(std::shared_ptr<TwContigBuf> buffer, uint32_t root, bool loadType);
    void attach(std::shared_ptr<TwContigBuf> buffer, uint32_t root) { setView(std::move(buffer), root, true); }
    // The buffer to write into, separated first when another record shares it.
    static TwContigBuf& writableBuffer(const TwRecordStorage& holder);

    bool hasStorage() const;
    const TwRecordStorage& getStorage() const { return m_holder; }
    uint32_t getRoot() const { return m_root; }
    // The buffer, or null without storage.
    const TwContigBuf* getBuffer() const;

    uint32_t fieldCount() const;
    // The field of that UTF-8 name, or an empty handle; insertionIndex receives where a field of
    // that name belongs.
    TwRecordField findField(const char* name, uint32_t* insertionIndex = nullptr) const;
    TwRecordField findField(const std::string& name, uint32_t* insertionIndex = nullptr) const {
        return findField(name.c_str(), insertionIndex);
    }
    // A new field at that table position (the caller keeps the table sorted).
    TwRecordField addField(const char* name, uint32_t index);
    // The field, created at its sorted place when missing (a created one gets a null value with
    // setNull).
    TwRecordField getOrAddField(const char* name, bool* created = nullptr, bool setNull = false);
    TwRecordField getOrAddField(const std::string& name, bool* created = nullptr, bool setNull = false) {
        return getOrAddField(name.c_str(), created, setNull);
    }
    void insertTocEntry(uint32_t fieldOffset, uint32_t index);
    // No fields and no stored type; the type member stays.
    void clear();

    TwRecordFieldIterator begin(uint32_t index = 0) const { return TwRecordFieldIterator(*this, index); }
    TwRecordFieldIterator end() const { return TwRecordFieldIterator(*this, 0, true); }

    const TwObjectType& getObjectType() const { return m_type; }
    // An empty type is refused unless allowEmpty; an equal type writes nothing.
    void setObjectType(const TwObjectType& type, bool allowEmpty = false);
    void loadObjectType();

    // The block validation from the root; nothing without storage.
    void validate() const;
    void copyRawBytes(TwBuf& out) const;

    // Writes the buffer's bytes as they stand (a compacted record).
    void writeObject(TwBufCursor& cursor) const override;
    // Reads and validates a serialized record; on failure the record keeps its view.
    void readObject(TwBufCursor& cursor) override;
    // The header checks, then the block validation when asked.
    void fromBuffer(std::shared_ptr<TwContigBuf> buffer, bool validate);
    void fromTwBuf(std::unique_ptr<TwBuf> buf, bool validate);
    // Rewrites the record in place as a serialized record: header, then the reachable tree with
    // dropped fields left out, exact tables and identical value and revision blocks stored once.
    void compact();
    // Appends a compacted copy of the block tree to target; returns its root offset there.
    uint32_t copyTree(TwContigBuf& target) const;
    // Every revision of every field, nested records included, set to zero.
    void clearRevisions();

    // The largest serialized record readObject accepts (64 MiB unless set).
    static void setMaxSerializedSize(uint32_t bytes);
    static uint32_t getMaxSerializedSize();

private:
    friend class TwRecordField;
    friend class TwRecordFieldIterator;
    uint32_t tocOffset(const char16_t* missingMessage) const;

    TwRecordStorage m_holder;
    uint32_t m_root = 0;
    TwObjectType m_type;
};

// The text dump: "[record ", the type, one line per field with its value, flags and revision.
// Binary values show "<not shown>": they hold password hashes and second-factor ids.
void dumpText(std::ostream& os, const TwRecord& record, int indent = 0);
std::ostream& operator<<(std::ostream& os, const TwRecord& record);
std::ostream& operator<<(std::ostream& os, const TwRecord* record);
