#include "TwRecord.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string_view>
#include <vector>

#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwProtocolCore.h"
#include "TwValue.h"
#include "TwVersion.h"

TW_LOG_CATEGORY(s_log, "framework.record");

namespace {

enum : uint8_t { BLOCK_RECORD = 1, BLOCK_TOC = 2, BLOCK_FIELD = 3, BLOCK_REVISION = 4 };
constexpr uint32_t kTocCapacity = 32;
constexpr uint32_t kMaxDepth = 50;
// Validation may examine at most this many units (blocks, slots, name bytes) per buffer byte.
constexpr uint64_t kWorkPerByte = 64;
constexpr uint64_t kWorkBase = 65536;

std::atomic<uint32_t> s_maxSerializedSize{64u << 20};

[[noreturn]] void fail(const char16_t* message) { TW_THROW(s_log, TwRecordException(message)); }

bool isValueTag(uint8_t tag) { return tag >= TwValue::TAG_NULL && tag <= TwValue::TAG_BINARY; }

int valueTypeOfTag(uint8_t tag) {
    return tag == BLOCK_RECORD ? TwValue::TYPE_RECORD : TwValue::typeOfTag(tag);
}

// A field's name: the text of its name block (slot 0), bounded by that block.
std::string_view checkedFieldName(const TwContigBuf& b, uint32_t field) {
    const uint32_t nameBlock = b.readSlot(field, 0);
    uint32_t length = 0;
    const char* text = b.blockText(nameBlock, &length);
    return std::string_view(text, length);
}

// Lookups read a name at every probe: blocks whose length and slot count fit in one byte, and
// whose bytes lie inside the buffer, are read here in one pass; any other goes the general way,
// which gives the same name or the same failure.
std::string_view fieldName(const TwContigBuf& b, uint32_t field) {
    const uint8_t* d = b.data();
    const uint64_t n = b.length();
    if (uint64_t(field) + 3 + 4 <= n && d[field] < 253 && d[field + 2] < 253) {
        const uint8_t* slot = d + field + 3;
        const uint32_t nameBlock =
            (uint32_t(slot[0]) << 24) | (uint32_t(slot[1]) << 16) | (uint32_t(slot[2]) << 8) | slot[3];
        if (uint64_t(nameBlock) + 3 <= n && d[nameBlock] < 253 && d[nameBlock + 2] < 253) {
            const uint64_t end = uint64_t(nameBlock) + 1 + d[nameBlock];
            const uint64_t start = uint64_t(nameBlock) + 3 + 4 * uint64_t(d[nameBlock + 2]);
            if (end <= n && start < end) {
                const char* text = reinterpret_cast<const char*>(d + start);
                if (const void* zero = std::memchr(text, 0, end - start))
                    return std::string_view(text, static_cast<const char*>(zero) - text);
            }
        }
    }
    return checkedFieldName(b, field);
}

// Unsigned byte order, a proper prefix first.
int compareNames(std::string_view a, std::string_view b) { return a.compare(b); }

uint32_t usedCount(const TwContigBuf& b, uint32_t toc, const char16_t* noData) {
    const uint32_t start = b.dataStart(toc);
    if (uint64_t(start) + 4 > b.blockEnd(toc))
        fail(noData);
    return b.readU32At(start);
}

void writeTabs(std::ostream& os, int n) {
    for (int i = 0; i < n; ++i)
        os << '\t';
}

// ---------------------------------------------------------------------------------------------
// Block validation

// The state of every offset of a buffer, two bits each.
class BlockStates {
public:
    enum State : uint8_t { UNSEEN = 0, ACTIVE = 1, DONE_LEAF = 2, DONE = 3 };
    explicit BlockStates(uint32_t length) : m_bits((size_t(length) + 3) / 4, 0) {}
    State get(uint32_t o) const { return State((m_bits[o >> 2] >> ((o & 3) * 2)) & 3); }
    void set(uint32_t o, State s) {
        uint8_t& byte = m_bits[o >> 2];
        const int shift = (o & 3) * 2;
        byte = static_cast<uint8_t>((byte & ~(3 << shift)) | (s << shift));
    }

private:
    std::vector<uint8_t> m_bits;
};

class Validator {
public:
    explicit Validator(const TwContigBuf& b)
        : m_b(b), m_states(b.length()), m_budget(kWorkBase + kWorkPerByte * b.length()) {}

    // Checks the block and its subtree; returns the subtree's height (1 without children).
    uint32_t visit(uint32_t o, uint32_t depth) {
        charge(1);
        const uint32_t length = m_b.length();
        if (o >= length)
            fail(u"invalid record: bad block offset");
        uint32_t pos = o;
        const uint64_t l = m_b.readCompactAt(pos);
        const uint64_t end = uint64_t(pos) + l;
        if (l > UINT32_MAX || end > UINT32_MAX)
            fail(u"invalid record: bad block size");
        if (end > length)
            fail(u"invalid record: bad block offset or size");
        if (depth > kMaxDepth)
            fail(u"invalid record: block depth is too deep");
        switch (m_states.get(o)) {
        case BlockStates::ACTIVE:
            // A block reached again on the path that leads to it would repeat until the depth
            // limit.
            fail(u"invalid record: block depth is too deep");
        case BlockStates::DONE:
            // Writers share only identical value and revision blocks, which have no children.
            // Any other block reached twice would make every walk over the tree (compaction,
            // dumps, loading) repeat its subtree once per path, exponentially often.
            fail(u"invalid record: block is the child of more than one slot");
        case BlockStates::DONE_LEAF:
            return 1;
        default:
            break;
        }

        const uint8_t type = m_b.readU8(pos);
        const uint64_t count = m_b.readCompactAt(pos);
        // Values and revisions have no children: a slot table there could only multiply work.
        if (count && isValueTag(type))
            fail(u"invalid record: value block has child blocks");
        if (count && type == BLOCK_REVISION)
            fail(u"invalid record: revision block has child blocks");
        // The type, the slot count and the slots lie inside the block.
        if (pos > end || count > (end - pos) / 4)
            fail(u"invalid record: bad block size");
        const uint64_t slots = pos;
        m_states.set(o, BlockStates::ACTIVE);
        uint32_t height = 1;
        for (uint64_t i = 0; i < count; ++i) {
            charge(1);
            const uint64_t at = slots + 4 * i;
            if (at > UINT32_MAX)
                m_b.readU32At(UINT32_MAX);  // throws "offset is past the end of buffer"
            const uint32_t child = m_b.readU32At(static_cast<uint32_t>(at));
            if (child)
                height = std::max(height, visit(child, depth + 1) + 1);
        }

        const int64_t dataStart = int64_t(slots) + 4 * int64_t(count);
        const int64_t dataLength = int64_t(end) - dataStart;
        switch (type) {
        case BLOCK_RECORD:
            checkRecord(o, count);
            break;
        case BLOCK_TOC:
            checkToc(o, count, dataStart, dataLength);
            break;
        case BLOCK_FIELD:
            checkField(o, count, dataLength);
            break;
        case BLOCK_REVISION: {
            if (dataLength < 4)
                fail(u"invalid record: bad revision block size");
            // The four numbers end inside the block.
            uint64_t p = static_cast<uint64_t>(dataStart);
            for (int i = 0; i < 4; ++i) {
                const uint8_t marker = p < end ? m_b.readU8At(static_cast<uint32_t>(p)) : 0;
                p += marker < 253 ? 1 : marker == 255 ? 3 : marker == 254 ? 5 : 9;
                if (p > end)
                    fail(u"invalid record: bad revision block size");
            }
            break;
        }
        default:
            break;
        }
        m_states.set(o, type == BLOCK_REVISION || isValueTag(type) ? BlockStates::DONE_LEAF : BlockStates::DONE);
        return height;
    }

private:
    void charge(uint64_t units) {
        m_work += units;
        if (m_work > m_budget)
            fail(u"invalid record: too complex to validate");
    }

    void checkRecord(uint32_t o, uint64_t count) {
        if (count < 2)
            fail(u"invalid record: bad record subblock count");
        const uint32_t toc = m_b.readSlot(o, 0);
        if (!toc)
            fail(u"invalid record: record has no toc block");
        if (m_b.getBlockTag(toc) != BLOCK_TOC)
            fail(u"invalid record: toc block is not the correct type");
        // The object type is read up to its zero byte, like a field name.
        const uint32_t type = m_b.readSlot(o, 1);
        if (type)
            checkTerminated(type, u"invalid record: object type is not terminated");
    }

    void checkTerminated(uint32_t block, const char16_t* message) {
        const uint32_t start = m_b.dataStart(block);
        const uint32_t end = m_b.blockEnd(block);
        if (start >= end || !std::memchr(m_b.data() + start, 0, end - start))
            fail(message);
    }

    void checkToc(uint32_t o, uint64_t count, int64_t dataStart, int64_t dataLength) {
        if (dataLength < 4)
            fail(u"invalid record: bad toc block size");
        const uint32_t used = m_b.readU32At(static_cast<uint32_t>(dataStart));
        if (used > count)
            fail(u"invalid record: bad toc used field count");
        std::string_view previous;
        for (uint64_t j = 0; j < count; ++j) {
            const uint32_t field = m_b.readSlot(o, static_cast<uint32_t>(j));
            if (j < used) {
                if (!field)
                    fail(u"invalid record: used toc field is zero");
                if (m_b.getBlockTag(field) != BLOCK_FIELD)
                    fail(u"invalid record: field block is not the correct type");
                const std::string_view name = fieldName(m_b, field);
                if (j > 0) {
                    charge(std::min(name.size(), previous.size()) + 1);
                    if (compareNames(name, previous) <= 0)
                        fail(u"invalid record: fields are out of order");
                }
                previous = name;
            } else if (field) {
                fail(u"invalid record: unused toc field is non-zero");
            }
        }
    }

    void checkField(uint32_t o, uint64_t count, int64_t dataLength) {
        if (count < 3)
            fail(u"invalid record: bad field subblock count");
        if (dataLength < 1)
            fail(u"invalid record: bad field block size");
        const uint32_t name = m_b.readSlot(o, 0);
        if (!name)
            fail(u"invalid record: field has no name block");
        if (!m_b.readSlot(o, 1))
            fail(u"invalid record: field has no data block");
        const uint32_t revision = m_b.readSlot(o, 2);
        if (revision && m_b.getBlockTag(revision) != BLOCK_REVISION)
            fail(u"invalid record: revision block is not the correct type");
        // Names are read up to their zero byte: it must lie inside the name block.
        checkTerminated(name, u"invalid record: field name is not terminated");
    }

    const TwContigBuf& m_b;
    BlockStates m_states;
    uint64_t m_work = 0;
    uint64_t m_budget;
};

// The tree from the block at offset, which must be of the expected type.
void validateFrom(const TwContigBuf& b, uint32_t offset, uint8_t expectedType) {
    Validator v(b);
    v.visit(offset, 1);
    if (b.getBlockTag(offset) != expectedType)
        fail(expectedType == BLOCK_RECORD ? u"invalid record: root is not a record block"
                                          : u"invalid record: field block is not the correct type");
}

// ---------------------------------------------------------------------------------------------
// Compaction

// The blocks a compaction has copied, by their complete bytes (in the source, which does not
// change during the copy), each with its offset in the target. An open-addressing table whose
// storage each thread keeps from one compaction to the next: every message a connection sends
// is compacted, and a node-based map would allocate once per block.
class SeenBlocks {
public:
    explicit SeenBlocks(size_t expected) {
        m_slots.swap(t_spare);
        size_t capacity = 64;
        while (capacity < expected * 2)
            capacity *= 2;
        m_slots.assign(capacity, Slot{});
        m_mask = capacity - 1;
    }
    ~SeenBlocks() {
        // Kept for the thread's next compaction unless a large record made it large.
        if (m_slots.size() <= kKeptSlots)
            t_spare.swap(m_slots);
    }
    SeenBlocks(const SeenBlocks&) = delete;
    SeenBlocks& operator=(const SeenBlocks&) = delete;

    // True with the target offset filed under the same bytes; otherwise files `at` under them.
    bool findOrAdd(const uint8_t* bytes, uint32_t length, uint32_t at, uint32_t& found) {
        const uint64_t hash = hashOf(bytes, length);
        for (size_t i = static_cast<size_t>(hash) & m_mask;; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (!slot.bytes) {
                slot = Slot{bytes, hash, length, at};
                if (++m_used * 2 > m_slots.size())
                    grow();
                return false;
            }
            if (slot.hash == hash && slot.length == length && std::memcmp(slot.bytes, bytes, length) == 0) {
                found = slot.at;
                return true;
            }
        }
    }

private:
    struct Slot {
        const uint8_t* bytes = nullptr;
        uint64_t hash = 0;
        uint32_t length = 0;
        uint32_t at = 0;
    };
    static constexpr size_t kKeptSlots = 4096;

    static uint64_t hashOf(const uint8_t* p, uint32_t n) {
        uint64_t h = 0xcbf29ce484222325ull ^ n;
        for (uint32_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 0x100000001b3ull;
        return h ^ (h >> 29);
    }
    void grow() {
        std::vector<Slot> old(std::move(m_slots));
        m_slots.assign(old.size() * 2, Slot{});
        m_mask = m_slots.size() - 1;
        for (const Slot& slot : old) {
            if (!slot.bytes)
                continue;
            size_t i = static_cast<size_t>(slot.hash) & m_mask;
            while (m_slots[i].bytes)
                i = (i + 1) & m_mask;
            m_slots[i] = slot;
        }
    }

    static thread_local std::vector<Slot> t_spare;
    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    size_t m_used = 0;
};

thread_local std::vector<SeenBlocks::Slot> SeenBlocks::t_spare;

class TreeCopier {
public:
    // A record holds about one distinct value or revision block per 40 bytes (its field blocks
    // and table slots take the rest); a record with more grows the table as it goes.
    TreeCopier(const TwContigBuf& source, TwContigBuf& target)
        : m_src(source), m_dst(target), m_seen(source.length() / 64) {}

    uint32_t copy(uint32_t o, uint32_t depth) {
        if (o > m_src.length())
            TW_THROW(s_log, TwContigBufException(u"offset is passed the end of buffer"));
        if (depth > kMaxDepth + 1)
            fail(u"invalid record: block depth is too deep");
        uint32_t pos = o;
        m_src.readCompactAt(pos);
        const uint8_t type = m_src.readU8(pos);
        const uint32_t count = m_src.getSlotCount(o);
        const uint32_t end = m_src.blockEnd(o);

        if (type == BLOCK_TOC) {
            const uint32_t used = std::min(usedCount(m_src, o, u"invalid record header, no toc data"), count);
            std::vector<uint32_t> kept;
            kept.reserve(used);
            for (uint32_t j = 0; j < used; ++j) {
                const uint32_t field = m_src.readSlot(o, j);
                if (field && (m_src.readU8At(m_src.dataStart(field)) & TwRecordField::DROPPED))
                    continue;
                kept.push_back(field);
            }
            const auto n = static_cast<uint32_t>(kept.size());
            const uint32_t at = m_dst.writeBlock(BLOCK_TOC, n, 4, TwContigBuf::KEEP_DATA);
            m_dst.writeU32At(m_dst.dataStart(at), n);
            const uint32_t firstSlot = n ? m_dst.slotAt(at, 0) : 0;
            for (uint32_t f = 0; f < n; ++f) {
                const uint32_t child = kept[f] ? copy(kept[f], depth + 1) : 0;
                m_dst.writeU32At(firstSlot + 4 * f, child);
            }
            return at;
        }

        const uint8_t* bytes = m_src.pointerAt(o);
        const uint32_t length = end - o;
        const uint32_t at = m_dst.length();
        // A revision or value block whose bytes were copied before is shared.
        uint32_t found = 0;
        if ((type == BLOCK_REVISION || isValueTag(type)) && m_seen.findOrAdd(bytes, length, at, found))
            return found;
        m_dst.appendBytes(bytes, length);
        if (count) {
            const uint32_t firstSlot = at + (m_src.slotAt(o, 0) - o);
            for (uint32_t f = 0; f < count; ++f) {
                const uint32_t child = m_src.readSlot(o, f);
                m_dst.writeU32At(firstSlot + 4 * f, child ? copy(child, depth + 1) : 0);
            }
        }
        return at;
    }

private:
    const TwContigBuf& m_src;
    TwContigBuf& m_dst;
    SeenBlocks m_seen;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const TwRevisionPair& pair) {
    return os << std::to_string(pair.volume) << "." << std::to_string(pair.number);
}

std::ostream& operator<<(std::ostream& os, const TwRevision& revision) {
    return os << revision.master << "." << revision.current;
}

// ---------------------------------------------------------------------------------------------
// TwRecordField

bool TwRecordField::isValid() const { return m_holder && *m_holder && m_offset != 0; }

void TwRecordField::reset() {
    m_holder.reset();
    m_offset = 0;
}

void TwRecordField::checkValid() const {
    if (!isValid())
        fail(u"invalid field object");
}

TwContigBuf& TwRecordField::writable() const { return TwRecord::writableBuffer(m_holder); }

uint32_t TwRecordField::slot(uint32_t index) const { return buffer().readSlot(m_offset, index); }

std::string TwRecordField::name() const {
    checkValid();
    const TwContigBuf& b = buffer();
    const uint32_t nameBlock = slot(0);
    if (!nameBlock || nameBlock >= b.length() || b.dataStart(nameBlock) >= b.length())
        fail(u"invalid field object");
    return std::string(fieldName(b, m_offset));
}

uint8_t TwRecordField::flags() const {
    checkValid();
    const TwContigBuf& b = buffer();
    const uint32_t start = b.dataStart(m_offset);
    if (start >= b.blockEnd(m_offset))
        fail(u"invalid field object");
    return b.readU8At(start);
}

int TwRecordField::valueType() const {
    checkValid();
    const uint32_t value = slot(1);
    return value ? valueTypeOfTag(buffer().getBlockTag(value)) : TwValue::TYPE_NULL;
}

uint32_t TwRecordField::valueOffset() const {
    checkValid();
    const uint32_t value = slot(1);
    if (!value)
        fail(u"invalid data block");
    return value;
}

TwRevision TwRecordField::revision() const {
    checkValid();
    TwRevision r;
    const uint32_t block = slot(2);
    if (!block)
        return r;
    const TwContigBuf& b = buffer();
    if (block >= b.length() || b.dataStart(block) >= b.length())
        fail(u"invalid revision block");
    uint32_t pos = b.dataStart(block);
    r.master.volume = static_cast<uint32_t>(b.readCompactAt(pos));
    r.master.number = static_cast<uint32_t>(b.readCompactAt(pos));
    r.current.volume = static_cast<uint32_t>(b.readCompactAt(pos));
    r.current.number = static_cast<uint32_t>(b.readCompactAt(pos));
    return r;
}

bool TwRecordField::getValue(TwValue& out) const {
    const int type = valueType();
    if (type == TwValue::TYPE_NULL || type == TwValue::TYPE_RECORD) {
        out.reset();
        return type == TwValue::TYPE_NULL;
    }
    out = TwValue(*m_holder, slot(1));
    return true;
}

bool TwRecordField::getRecord(TwRecord& out) const {
    const int type = valueType();
    if (type == TwValue::TYPE_RECORD) {
        out.attach(*m_holder, slot(1));
        return true;
    }
    if (type == TwValue::TYPE_BINARY) {
        // A sub-record stored whole: its block tree with the root at offset 0. It was not covered
        // by the validation of the record around it, so it is validated before it is used.
        try {
            const TwContigBuf& b = buffer();
            const uint32_t value = slot(1);
            const uint32_t start = b.dataStart(value);
            const uint32_t length = b.getPayloadLength(value);
            auto tree = std::make_shared<TwContigBuf>();
            tree->assign(b.pointerAt(start), length);
            validateFrom(*tree, 0, BLOCK_RECORD);
            out.attach(std::move(tree), 0);
            return true;
        } catch (const TwRecordException&) {
        } catch (const TwContigBufException&) {
        }
    }
    out.clear();
    return false;
}

bool TwRecordField::openRecord(TwRecord& out) const {
    if (valueType() != TwValue::TYPE_RECORD) {
        out.clear();
        return false;
    }
    out.m_holder = m_holder;
    out.m_root = slot(1);
    out.loadObjectType();
    return true;
}

bool TwRecordField::loadObject(TwObject& object) const {
    TwRecord sub(TwRecord::noStorage);
    if (!getRecord(sub))
        return false;
    object.load(sub);
    return true;
}

void TwRecordField::setFlags(uint8_t flags) {
    if (flags == KEEP_FLAGS || flags == this->flags())
        return;
    TwContigBuf& b = writable();
    b.writeU8At(b.dataStart(m_offset), flags & MASK);
    markChanged();
}

void TwRecordField::setRevision(const TwRevision& revision) {
    checkValid();
    TwContigBuf& b = writable();
    if (revision.isZero()) {
        b.writeSlot(m_offset, 2, 0);
        return;
    }
    const uint64_t numbers[4] = {revision.master.volume, revision.master.number, revision.current.volume,
                                 revision.current.number};
    uint32_t dataLength = 0;
    for (uint64_t n : numbers)
        dataLength += static_cast<uint32_t>(TwContigBuf::compactSize(n));
    const uint32_t block = b.writeBlock(BLOCK_REVISION, 0, dataLength, TwContigBuf::KEEP_DATA);
    uint32_t pos = b.dataStart(block);
    for (uint64_t n : numbers)
        b.writeCompactAt(pos, n);
    b.writeSlot(m_offset, 2, block);
}

void TwRecordField::markChanged() {
    TwRevision r = revision();
    if (r.current.volume != 0) {
        r.current.volume = 0;
        setRevision(r);
    }
}

void TwRecordField::setValue(const TwValue& value, uint8_t flags) {
    checkValid();
    TwValue v(value);
    // Appending to the buffer could move the bytes of a view onto that same buffer.
    if (v.getBuffer() && v.getBuffer() == *m_holder)
        v.detach();
    const uint32_t current = slot(1);
    if (current && !isLocallyChanged() && valueType() != TwValue::TYPE_RECORD) {
        bool equal;
        {
            TwValue present;  // a view: released before the buffer is written
            getValue(present);
            equal = present.equals(v);
        }
        if (equal) {
            setFlags(flags);
            return;
        }
    }
    TwContigBuf& b = writable();
    const uint32_t at = v.writeTo(b);
    b.writeSlot(m_offset, 1, at);
    markChanged();
    setFlags(flags);
}

void TwRecordField::makeRecord(uint32_t capacity) {
    if (valueType() == TwValue::TYPE_RECORD)
        return;
    TwContigBuf& b = writable();
    const uint32_t root = TwRecord::initBlocks(b, capacity);
    b.writeSlot(m_offset, 1, root);
    markChanged();
}

void TwRecordField::setObject(TwObject& object, uint8_t flags) {
    if (flags & BLOB) {
        TwRecord saved;
        object.save(saved);
        setRecordAsBinary(saved, static_cast<uint8_t>(flags & ~BLOB));
        return;
    }
    makeRecord(kTocCapacity);
    TwRecord view(TwRecord::noStorage);
    openRecord(view);
    if (view.getObjectType().isEmpty()) {
        view.setObjectType(object.getObjectType(), false);
        markChanged();
    }
    object.save(view);
    setFlags(flags);
}

void TwRecordField::setRecordAsBinary(const TwRecord& record, uint8_t flags) {
    checkValid();
    TwContigBuf tree;
    record.copyTree(tree);
    TwValue blob(tree.data(), tree.length());
    setValue(blob, flags);
}

void TwRecordField::validate() const {
    checkValid();
    validateFrom(buffer(), m_offset, BLOCK_FIELD);
}

// ---------------------------------------------------------------------------------------------
// TwRecordFieldIterator

TwRecordFieldIterator::TwRecordFieldIterator(const TwRecord& record, uint32_t index, bool end)
    : m_holder(record.m_holder), m_root(record.m_root), m_index(index), m_end(end) {}

namespace {

// The used count of the record's table; "invalid record header, no TOC block" without one.
uint32_t tableUsed(const TwRecordStorage& holder, uint32_t root) {
    if (!holder || !*holder)
        return 0;
    const TwContigBuf& b = **holder;
    const uint32_t toc = b.readSlot(root, 0);
    if (!toc)
        fail(u"invalid record header, no TOC block");
    return usedCount(b, toc, u"invalid record header, no toc data");
}

}  // namespace

bool TwRecordFieldIterator::hasMore() const { return m_index < tableUsed(m_holder, m_root); }

const TwRecordField& TwRecordFieldIterator::current() const {
    m_current.reset();
    if (m_index < tableUsed(m_holder, m_root)) {
        const TwContigBuf& b = **m_holder;
        const uint32_t field = b.readSlot(b.readSlot(m_root, 0), m_index);
        if (field)
            m_current = TwRecordField(m_holder, field);
    }
    return m_current;
}

bool TwRecordFieldIterator::operator==(const TwRecordFieldIterator& other) const {
    if (m_holder != other.m_holder || m_root != other.m_root)
        return false;
    if (m_end && other.m_end)
        return true;
    if (!m_end && !other.m_end)
        return m_index == other.m_index;
    const TwRecordFieldIterator& open = m_end ? other : *this;
    uint32_t used = 0;
    if (open.m_holder && *open.m_holder && (*open.m_holder)->readSlot(open.m_root, 0))
        used = tableUsed(open.m_holder, open.m_root);
    return open.m_index == used;
}

// ---------------------------------------------------------------------------------------------
// TwRecord: views

TwRecord::TwRecord() {
    auto buffer = std::make_shared<TwContigBuf>();
    m_root = initBlocks(*buffer, kTocCapacity);
    m_holder = std::make_shared<std::shared_ptr<TwContigBuf>>(std::move(buffer));
}

TwRecord::TwRecord(NoStorage) {}

TwRecord::TwRecord(const TwRecord& other, uint32_t options) : m_root(other.m_root), m_type(other.m_type) {
    if (other.m_holder)
        m_holder = std::make_shared<std::shared_ptr<TwContigBuf>>(*other.m_holder);
    if (options & CLEAR_REVISIONS)
        clearRevisions();
}

TwRecord& TwRecord::operator=(const TwRecord& other) {
    if (this != &other) {
        m_holder = other.m_holder ? std::make_shared<std::shared_ptr<TwContigBuf>>(*other.m_holder) : nullptr;
        m_root = other.m_root;
        m_type = other.m_type;
    }
    return *this;
}

TwRecord::~TwRecord() = default;

uint32_t TwRecord::initBlocks(TwContigBuf& buffer, uint32_t capacity) {
    buffer.reserve(TwContigBuf::blockSize(2, 0, false) + TwContigBuf::blockSize(capacity, 4, false));
    const uint32_t root = buffer.writeBlock(BLOCK_RECORD, 2, 0, 0);
    const uint32_t toc = buffer.writeBlock(BLOCK_TOC, capacity, 4, 0);
    buffer.writeSlot(root, 0, toc);
    return root;
}

void TwRecord::setView(std::shared_ptr<TwContigBuf> buffer, uint32_t root, bool loadType) {
    m_holder = std::make_shared<std::shared_ptr<TwContigBuf>>(std::move(buffer));
    m_root = root;
    if (loadType)
        loadObjectType();
}

TwContigBuf& TwRecord::writableBuffer(const TwRecordStorage& holder) {
    if (!holder || !*holder)
        fail(u"invalid record");
    std::shared_ptr<TwContigBuf>& inner = *holder;
    if (inner.use_count() > 1) {
        auto copy = std::make_shared<TwContigBuf>();
        copy->copyFrom(*inner);
        inner = std::move(copy);
    }
    return *inner;
}

bool TwRecord::hasStorage() const { return m_holder && *m_holder; }

const TwContigBuf* TwRecord::getBuffer() const { return hasStorage() ? m_holder->get() : nullptr; }

// ---------------------------------------------------------------------------------------------
// TwRecord: the field table

uint32_t TwRecord::tocOffset(const char16_t* missingMessage) const {
    const uint32_t toc = (*m_holder)->readSlot(m_root, 0);
    if (!toc)
        fail(missingMessage);
    return toc;
}

uint32_t TwRecord::fieldCount() const { return tableUsed(m_holder, m_root); }

TwRecordField TwRecord::findField(const char* name, uint32_t* insertionIndex) const {
    if (insertionIndex)
        *insertionIndex = 0;
    if (!hasStorage())
        return TwRecordField();
    const TwContigBuf& b = **m_holder;
    const uint32_t toc = tocOffset(u"invalid record: bad toc");
    const uint32_t used = usedCount(b, toc, u"invalid record: bad toc");
    const std::string_view key(name ? name : "");
    const uint32_t first = b.slotAt(toc, 0);
    uint32_t lo = 0, hi = used;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t field = b.readU32At(first + 4 * mid);
        const int order = compareNames(fieldName(b, field), key);
        if (order == 0) {  // names are unique: this is the field and its place
            if (insertionIndex)
                *insertionIndex = mid;
            return TwRecordField(m_holder, field);
        }
        if (order < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (insertionIndex)
        *insertionIndex = lo;
    if (lo < used) {
        const uint32_t field = b.readU32At(first + 4 * lo);
        if (fieldName(b, field) == key)
            return TwRecordField(m_holder, field);
    }
    return TwRecordField();
}

TwRecordField TwRecord::addField(const char* name, uint32_t index) {
    TwContigBuf& b = writableBuffer(m_holder);
    const size_t n = std::strlen(name ? name : "");
    if (n >= UINT32_MAX - 16)
        TW_THROW(s_log, TwContigBufException(u"buffer would exceed 4 GB"));
    const uint32_t nameBlock = b.writeBlock(TwValue::TAG_STRING, 0, static_cast<uint32_t>(n + 1), TwContigBuf::KEEP_DATA);
    uint8_t* text = b.writablePointerAt(b.dataStart(nameBlock));
    if (n)
        std::memcpy(text, name, n);
    text[n] = 0;
    const uint32_t field = b.writeBlock(BLOCK_FIELD, 3, 1, 0);
    b.writeSlot(field, 0, nameBlock);
    insertTocEntry(field, index);
    return TwRecordField(m_holder, field);
}

TwRecordField TwRecord::getOrAddField(const char* name, bool* created, bool setNull) {
    if (created)
        *created = false;
    uint32_t index = 0;
    TwRecordField field = findField(name, &index);
    if (field.isValid())
        return field;
    field = addField(name, index);
    if (created)
        *created = true;
    if (setNull)
        field.setValue(TwValue(), TwRecordField::KEEP_FLAGS);
    return field;
}

void TwRecord::insertTocEntry(uint32_t fieldOffset, uint32_t index) {
    TwContigBuf& b = writableBuffer(m_holder);
    uint32_t toc = tocOffset(u"invalid record header, no TOC block");
    const uint32_t capacity = b.getSlotCount(toc);
    const uint32_t used = usedCount(b, toc, u"invalid record");
    if (used >= capacity) {
        const uint32_t grown = std::max<uint32_t>(capacity * 2, kTocCapacity);
        const uint32_t table = b.writeBlock(BLOCK_TOC, grown, 4, TwContigBuf::KEEP_SLOTS);
        b.writeU32At(b.dataStart(table), used);
        const uint32_t from = b.slotAt(toc, 0);
        const uint32_t to = b.slotAt(table, 0);
        uint8_t* slots = b.writablePointerAt(to);
        if (used)
            std::memcpy(slots, b.pointerAt(from), 4 * size_t(used));
        std::memset(slots + 4 * size_t(used), 0, 4 * size_t(grown - used));
        b.writeSlot(m_root, 0, table);
        toc = table;
    }
    index = std::min(index, used);
    const uint32_t first = b.slotAt(toc, 0);
    uint8_t* slots = b.writablePointerAt(first);
    std::memmove(slots + 4 * size_t(index) + 4, slots + 4 * size_t(index), 4 * size_t(used - index));
    b.writeU32At(first + 4 * index, fieldOffset);
    b.writeU32At(b.dataStart(toc), used + 1);
}

void TwRecord::clear() {
    if (!hasStorage())
        return;
    TwContigBuf& b = writableBuffer(m_holder);
    b.writeSlot(m_root, 1, 0);
    const uint32_t toc = b.writeBlock(BLOCK_TOC, kTocCapacity, 4, 0);
    b.writeSlot(m_root, 0, toc);
}

// ---------------------------------------------------------------------------------------------
// TwRecord: object type

void TwRecord::setObjectType(const TwObjectType& type, bool allowEmpty) {
    if (type.isEmpty() && !allowEmpty)
        fail(u"tried to set object type to empty");
    if (type == m_type)
        return;
    TwContigBuf& b = writableBuffer(m_holder);
    b.beginBlock(TwValue::TAG_STRING, 0);
    b.appendWideText(type.getTypePathText().c_str());
    const uint32_t block = b.endBlock();
    b.writeSlot(m_root, 1, block);
    m_type = type;
}

void TwRecord::loadObjectType() {
    m_type.clear();
    if (!hasStorage())
        return;
    const TwContigBuf& b = **m_holder;
    if (b.getSlotCount(m_root) < 2)
        return;  // not a record block; the validation says so
    const uint32_t block = b.readSlot(m_root, 1);
    if (!block)
        return;
    uint32_t length = 0;
    const char* text = b.blockText(block, &length);
    TwString dotted;
    decodeUtf8(text, length, dotted);
    m_type.setTypePath(dotted);
}

// ---------------------------------------------------------------------------------------------
// TwRecord: validation, serialization and compaction

void TwRecord::validate() const {
    if (hasStorage())
        validateFrom(**m_holder, m_root, BLOCK_RECORD);
}

void TwRecord::copyRawBytes(TwBuf& out) const {
    if (!hasStorage()) {
        out.assign(nullptr, 0);
        return;
    }
    out.assign((*m_holder)->data(), (*m_holder)->length());
}

void TwRecord::writeObject(TwBufCursor& cursor) const {
    if (hasStorage())
        cursor.write((*m_holder)->data(), (*m_holder)->length());
}

void TwRecord::setMaxSerializedSize(uint32_t bytes) { s_maxSerializedSize.store(bytes, std::memory_order_relaxed); }

uint32_t TwRecord::getMaxSerializedSize() { return s_maxSerializedSize.load(std::memory_order_relaxed); }

void TwRecord::readObject(TwBufCursor& cursor) {
    const uint32_t size = cursor.readU32();
    if (size < 4)
        fail(u"invalid record: bad size");
    // The size comes from the peer: check it before anything is reserved for it.
    const uint32_t limit = getMaxSerializedSize();
    if (size > limit) {
        TW_THROW(s_log, TwRecordException(u"invalid record: size " + fromUtf8(std::to_string(size)) +
                                          u" is above the limit of " + fromUtf8(std::to_string(limit)) + u" bytes"));
    }
    if (cursor.remaining() < size - 4)
        TW_THROW(s_log, TwIoException(u"Incomplete Read"));
    auto buffer = std::make_shared<TwContigBuf>();
    buffer->reserve(size);
    buffer->appendU32(size);
    buffer->appendFrom(cursor, size - 4);
    fromBuffer(std::move(buffer), true);
}

void TwRecord::fromBuffer(std::shared_ptr<TwContigBuf> buffer, bool validate) {
    if (!buffer || buffer->length() < HEADER_SIZE)
        fail(u"invalid record: bad size");
    const TwContigBuf& b = *buffer;
    if (b.readU32At(0) < HEADER_SIZE)
        fail(u"invalid record: bad size");
    uint32_t pos = 4;
    if (std::strcmp(b.readTextAt(pos), "TW") != 0)
        fail(u"invalid record: bad tag");
    const uint8_t major = b.readU8At(7);
    const uint8_t minor = b.readU8At(8);
    const TwVersion required = TwProtocolCore::requiredVersion();
    if (!required.isCompatible(major, minor))
        TW_THROW(s_log, TwIncompatibleVersionException(u"record", TwVersion(major, minor), required));
    // The new view is built aside and taken only once every check has passed.
    TwRecord parsed(noStorage);
    parsed.setView(std::move(buffer), b.readU32At(9), false);
    if (validate)
        parsed.validate();
    parsed.loadObjectType();
    m_holder = std::move(parsed.m_holder);
    m_root = parsed.m_root;
    m_type = std::move(parsed.m_type);
}

void TwRecord::fromTwBuf(std::unique_ptr<TwBuf> buf, bool validate) {
    auto buffer = std::make_shared<TwContigBuf>();
    if (buf)
        buffer->adoptFrom(*buf);
    buf.reset();
    fromBuffer(std::move(buffer), validate);
}

uint32_t TwRecord::copyTree(TwContigBuf& target) const {
    if (!hasStorage())
        fail(u"invalid record");
    const TwContigBuf& source = **m_holder;
    if (&source == &target)
        fail(u"invalid record: a tree cannot be copied into its own buffer");
    target.reserve(source.length());
    TreeCopier copier(source, target);
    return copier.copy(m_root, 1);
}

void TwRecord::compact() {
    auto buffer = std::make_shared<TwContigBuf>();
    const TwVersion version = TwProtocolCore::requiredVersion();
    const uint8_t header[HEADER_SIZE] = {0, 0, 0, 0, 'T', 'W', 0, version.getMajor(), version.getMinor(), 0, 0, 0, 0};
    buffer->appendBytes(header, HEADER_SIZE);
    const uint32_t root = copyTree(*buffer);
    buffer->writeU32At(0, buffer->length());
    buffer->writeU32At(9, root);
    // The buffer is this record's own copy, so its header holds and its object type is the
    // one the record has: the view changes, the parsed type stays (no second parse of it).
    setView(std::move(buffer), root, false);
}

void TwRecord::clearRevisions() {
    if (!hasStorage())
        return;
    writableBuffer(m_holder);
    for (TwRecordFieldIterator it = begin(); it.hasMore(); ++it) {
        TwRecordField field = it.current();
        if (!field.isValid())
            continue;
        field.setRevision(TwRevision());
        if (field.valueType() == TwValue::TYPE_RECORD) {
            TwRecord sub(noStorage);
            field.openRecord(sub);
            sub.clearRevisions();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Text dump

namespace {

// Fields whose values are secrets (password hashes and salts, access keys): the text dump,
// which goes into log lines, never shows them.
bool isHiddenField(const std::string& name) {
    static const char* const hidden[] = {"password_hash", "password_salt", "wl_pwhash", "dki_pak",
                                         "authentication_key"};
    for (const char* h : hidden)
        if (name == h)
            return true;
    return false;
}

}  // namespace

void dumpText(std::ostream& os, const TwRecord& record, int indent) {
    if (indent > 3 * int(kMaxDepth)) {
        os << "[record ...]";
        return;
    }
    os << "[record \n";
    writeTabs(os, indent + 1);
    os << "otype='";
    record.getObjectType().printTypePath(os);
    os << "'\n";
    if (record.hasStorage()) {
        for (TwRecordFieldIterator it = record.begin(); it.hasMore(); ++it) {
            const TwRecordField& field = it.current();
            if (!field.isValid())
                continue;
            writeTabs(os, indent + 1);
            // A name is the peer's bytes: anything that is not valid UTF-8 is written escaped.
            os << escapeInvalidUtf8(field.name()) << "=";
            const int type = field.valueType();
            if (isHiddenField(field.name()) && type != TwValue::TYPE_NULL) {
                os << "'<not shown>'";
            } else if (type == TwValue::TYPE_RECORD) {
                TwRecord sub(TwRecord::noStorage);
                field.getRecord(sub);
                dumpText(os, sub, indent + 1);
            } else if (type == TwValue::TYPE_BINARY) {
                os << "'[value binary '<not shown>']'";
            } else {
                TwValue value;
                field.getValue(value);
                os << "'" << value << "'";
            }
            os << "'[ flags=" << std::to_string(field.flags()) << "]'." << field.revision() << "\n";
        }
    }
    writeTabs(os, indent);
    os << "]";
}

std::ostream& operator<<(std::ostream& os, const TwRecord& record) {
    dumpText(os, record);
    return os;
}

std::ostream& operator<<(std::ostream& os, const TwRecord* record) {
    if (!record)
        return os << "null";
    return os << *record;
}
