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
#include <set>
#include <string>
#include <type_traits>

#include "TwObject.h"
#include "TwSerializable.h"

class TwBuf;
class TwContigBuf;
class TwPath;
class TwRecord;
class TwValue;
class TwXml;
struct TwByteSpan;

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

    // Typed reads. Each demands its own value kind (a signed variable never reads an unsigned
    // field, nor the reverse) and on a mismatch clears the output and returns false. Integers
    // keep the low bits of the stored value without a range check.
    bool get(int8_t& out) const;
    bool get(uint8_t& out) const;
    bool get(int16_t& out) const;
    bool get(uint16_t& out) const;
    bool get(int32_t& out) const;
    bool get(uint32_t& out) const;
    bool get(int64_t& out) const;
    bool get(uint64_t& out) const;
    bool get(bool& out) const;
    // The stored bytes up to the first zero byte, undecoded.
    bool get(std::string& out) const;
    bool get(TwString& out) const;
    bool get(TwPath& out) const;
    // The payload of any value but a sub-record, in place (valid until the record is written);
    // a null field gives an empty view.
    bool get(TwByteSpan& out) const;
    // A binary value's bytes, copied (the byte strings of handshake records and logins are held
    // as counted contiguous buffers); any other kind fails.
    bool get(TwContigBuf& out) const;
    // Any value but a sub-record, as a view; a null field gives a null value.
    bool get(TwValue& out) const { return getValue(out); }
    bool get(TwRecord& out) const { return getRecord(out); }
    // The names of the sub-record's fields that are not null, in table order.
    bool get(std::set<TwString>& out) const;
    bool get(std::set<TwPath>& out) const;
    // A null field gives a null object and true; a sub-record (or a stored record) becomes the
    // object of its type, created through the object manager and loaded from it.
    bool getObject(std::unique_ptr<TwObject>& out) const;
    // Pointer forms: a null field gives a null pointer and true. An object is kept only when it
    // is of class T.
    template <class T>
    bool get(std::unique_ptr<T>& out) const;
    template <class T>
    bool get(std::shared_ptr<T>& out) const;

    // Typed writes with the field flags (KEEP_FLAGS keeps them).
    void set(int8_t v, uint8_t flags);
    void set(uint8_t v, uint8_t flags);
    void set(int16_t v, uint8_t flags);
    void set(uint16_t v, uint8_t flags);
    void set(int32_t v, uint8_t flags);
    void set(uint32_t v, uint8_t flags);
    void set(int64_t v, uint8_t flags);
    void set(uint64_t v, uint8_t flags);
    void set(bool v, uint8_t flags);
    void set(const char* v, uint8_t flags);
    void set(const char16_t* v, uint8_t flags);
    void set(const std::string& v, uint8_t flags);
    void set(const TwString& v, uint8_t flags);
    void set(const TwPath& v, uint8_t flags);
    // The buffer's bytes as a binary value.
    void set(const TwContigBuf& v, uint8_t flags);
    void set(const TwValue& v, uint8_t flags) { setValue(v, flags); }
    void set(const TwRecord& v, uint8_t flags) { setRecord(v, flags); }
    // A sub-record with one field per member, each false.
    void set(const std::set<TwString>& v, uint8_t flags);
    void set(const std::set<TwPath>& v, uint8_t flags);
    void setNull(uint8_t flags);
    // A null pointer stores a null value.
    template <class T>
    void set(const std::unique_ptr<T>& v, uint8_t flags);
    template <class T>
    void set(const std::shared_ptr<T>& v, uint8_t flags);

    // Merges the source into the field's sub-record: fields in both take the source's values,
    // fields only in the source are added, fields only in the sub-record become null (their
    // flags kept). Equal values on synchronised fields are left alone, so storing an unchanged
    // record changes nothing. With BLOB the source is stored whole as one binary value.
    void setRecord(const TwRecord& source, uint8_t flags);

    // The field counts as unchanged when it is local, manually resolved or dropped, or when its
    // master and current pairs are equal and (for a sub-record) every field below is unchanged.
    bool isUnchanged() const;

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

    // The XML form: a field element (name, type, flags and revision) holding the value's or the
    // sub-record's element, each element line indented by depth tabs.
    void dumpXml(std::ostream& os, int depth) const;
    // The strict reader of that form; failures throw TwRecordException.
    void fromXml(const TwXml& element);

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
    // Steps past a field the caller inserted at the present position.
    void skipInserted() { ++m_index; }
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

    // Typed access by field name: 0 read, 1 present but not readable as T, 2 missing. On 1 and 2
    // the output is cleared (an object held by value is left as it was).
    template <class T>
    uint8_t get(const char* name, T& out) const;
    // The same, assigning the default when the result is not 0.
    template <class T, class D>
    uint8_t get(const char* name, T& out, const D& defaultValue) const;
    // Finds or creates the field and writes the value with the flags.
    template <class T>
    void set(const char* name, const T& value, uint8_t flags);
    // An existing field is always written; a missing one is created only for a value other than
    // the default.
    template <class T, class D>
    void set(const char* name, const T& value, const D& defaultValue, uint8_t flags);

    // Equal field names and values at every depth; flags, revisions and types do not count.
    bool isEqual(const TwRecord& other) const;
    bool operator==(const TwRecord& other) const { return isEqual(other); }
    bool operator!=(const TwRecord& other) const { return !isEqual(other); }
    // Every field is unchanged (TwRecordField::isUnchanged).
    bool isUnchanged() const;
    // Some field at any depth whose flags share no bit with excluded is locally changed; fields
    // that share one are skipped with everything below them.
    bool hasLocalChanges(uint8_t excluded) const;

    // Conflict resolution modes.
    enum ConflictMode : uint32_t { LOCAL_SAVE = 1, SYNC_UPLOAD = 2, SYNC_DOWNLOAD = 3 };
    // Merges FROM into TO field by field, each field deciding by its flags and revisions which
    // side wins (modes 0 and 1 local save, 2 sync upload, 3 sync download; any other mode rejects
    // every field). Every decision is traced on "framework.record.conflicts". TO changes only
    // when the whole merge succeeds; a failure leaves it as it was.
    static void resolveConflicts(const TwRecord& from, TwRecord& to, uint32_t mode, uint32_t volumeId);

    // The XML form: a record element with its fields, each element line indented by depth tabs.
    void dumpXml(std::ostream& os, int depth) const;
    // The strict reader of that form: the record is cleared, filled from the element's field
    // elements and typed from its otype attribute (which must not be empty). Failures throw
    // TwRecordException and leave the record partly filled.
    void fromXml(const TwXml& element);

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

// Clearing an output of a failed read: numbers 0, false, empty texts, paths, views, sets and
// containers, null pointers, a cleared record; objects held by value are left as they are.
template <class T>
inline std::enable_if_t<std::is_arithmetic<T>::value> twClearValue(T& out) {
    out = T();
}
template <class T>
inline void twClearValue(std::unique_ptr<T>& out) {
    out.reset();
}
template <class T>
inline void twClearValue(std::shared_ptr<T>& out) {
    out.reset();
}
template <class T>
inline void twClearValue(std::set<T>& out) {
    out.clear();
}
inline void twClearValue(std::string& out) { out.clear(); }
inline void twClearValue(TwString& out) { out.clear(); }
void twClearValue(TwPath& out);
void twClearValue(TwByteSpan& out);
void twClearValue(TwValue& out);
void twClearValue(TwRecord& out);

// How a member type moves between a variable and a field. The types with typed reads and writes
// use them; objects held by value load from and save into a sub-record. Containers add their own
// specialisations (TwRecordExchange.h).
template <class T, class Enable = void>
struct TwFieldAccess {
    static void clear(T& out) { twClearValue(out); }
    static bool read(const TwRecordField& field, T& out) { return field.get(out); }
    static void write(TwRecordField& field, const T& value, uint8_t flags) { field.set(value, flags); }
};

template <class T>
struct TwFieldAccess<T, std::enable_if_t<std::is_base_of<TwObject, T>::value>> {
    static void clear(T&) {}
    // The field must hold a sub-record (or a stored record); otherwise the object is untouched.
    static bool read(const TwRecordField& field, T& out) { return field.loadObject(out); }
    // Saving only reads the object's members.
    static void write(TwRecordField& field, const T& value, uint8_t flags) {
        field.setObject(const_cast<T&>(value), flags);
    }
};

template <class T>
bool TwRecordField::get(std::unique_ptr<T>& out) const {
    out.reset();
    if constexpr (std::is_base_of<TwObject, T>::value) {
        std::unique_ptr<TwObject> object;
        if (!getObject(object))
            return false;
        if (!object)
            return true;
        if constexpr (std::is_same<T, TwObject>::value) {
            out = std::move(object);
        } else {
            T* typed = dynamic_cast<T*>(object.get());
            if (!typed)
                return false;
            object.release();
            out.reset(typed);
        }
        return true;
    } else {
        if (valueType() == 0)
            return true;
        out = std::make_unique<T>();
        return get(*out);
    }
}

template <class T>
bool TwRecordField::get(std::shared_ptr<T>& out) const {
    std::unique_ptr<T> owned;
    const bool ok = get(owned);
    out = std::move(owned);
    return ok;
}

template <class T>
void TwRecordField::set(const std::unique_ptr<T>& v, uint8_t flags) {
    if (!v)
        setNull(flags);
    else
        TwFieldAccess<T>::write(*this, *v, flags);
}

template <class T>
void TwRecordField::set(const std::shared_ptr<T>& v, uint8_t flags) {
    if (!v)
        setNull(flags);
    else
        TwFieldAccess<T>::write(*this, *v, flags);
}

template <class T>
uint8_t TwRecord::get(const char* name, T& out) const {
    const TwRecordField field = findField(name);
    if (!field.isValid()) {
        TwFieldAccess<T>::clear(out);
        return 2;
    }
    if (!TwFieldAccess<T>::read(field, out)) {
        TwFieldAccess<T>::clear(out);
        return 1;
    }
    return 0;
}

template <class T, class D>
uint8_t TwRecord::get(const char* name, T& out, const D& defaultValue) const {
    const uint8_t status = get(name, out);
    if (status != 0)
        out = defaultValue;
    return status;
}

template <class T>
void TwRecord::set(const char* name, const T& value, uint8_t flags) {
    TwRecordField field = getOrAddField(name);
    TwFieldAccess<T>::write(field, value, flags);
}

template <class T, class D>
void TwRecord::set(const char* name, const T& value, const D& defaultValue, uint8_t flags) {
    TwRecordField field = findField(name);
    if (!field.isValid()) {
        if (value == T(defaultValue))
            return;
        field = getOrAddField(name);
    }
    TwFieldAccess<T>::write(field, value, flags);
}

// Walks the fields of two records in name order at the same time. The step gets the field of
// each side (null on the side that has no field of that name) and both iterators, so that it
// can insert a field into a side at that side's present position and step past it
// (skipInserted); then the side or sides that took part move on.
int twCompareFieldNames(const TwRecordField& a, const TwRecordField& b);

template <class Step>
void twMergeJoin(TwRecordFieldIterator& a, TwRecordFieldIterator& b, Step&& step) {
    for (;;) {
        const bool moreA = a.hasMore();
        const bool moreB = b.hasMore();
        if (!moreA && !moreB)
            return;
        TwRecordField fa = moreA ? a.current() : TwRecordField();
        TwRecordField fb = moreB ? b.current() : TwRecordField();
        int order = 0;
        if (!moreA)
            order = 1;
        else if (!moreB)
            order = -1;
        else
            order = twCompareFieldNames(fa, fb);
        if (order < 0) {
            step(&fa, nullptr, a, b);
            ++a;
        } else if (order > 0) {
            step(nullptr, &fb, a, b);
            ++b;
        } else {
            step(&fa, &fb, a, b);
            ++a;
            ++b;
        }
    }
}

// The text dump: "[record ", the type, one line per field with its value, flags and revision.
// Binary values show "<not shown>": they hold password hashes and second-factor ids.
void dumpText(std::ostream& os, const TwRecord& record, int indent = 0);
std::ostream& operator<<(std::ostream& os, const TwRecord& record);
std::ostream& operator<<(std::ostream& os, const TwRecord* record);
