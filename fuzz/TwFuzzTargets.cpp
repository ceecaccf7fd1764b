#include "TwFuzzTargets.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwException.h"
#include "TwFuzzCheck.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwObject.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwValue.h"


namespace {

using Bytes = std::vector<uint8_t>;

// A small generator for split sizes, so that one input always splits the same way.
struct Splitter {
    uint32_t state;
    explicit Splitter(uint32_t seed) : state(seed * 2654435761u + 1) {}
    size_t next(size_t limit) {
        state = state * 1103515245u + 12345u;
        return 1 + (state >> 16) % limit;
    }
};

// Walks every field at every depth through the read accessors.
void walk(const TwRecord& record, int depth) {
    for (TwRecordFieldIterator it = record.begin(); it.hasMore(); ++it) {
        const TwRecordField& f = it.current();
        (void)f.name();
        (void)f.flags();
        (void)f.revision();
        if (f.valueType() == TwValue::TYPE_RECORD) {
            TwRecord sub(TwRecord::noStorage);
            FUZZ_CHECK(depth < 1000);
            if (f.getRecord(sub))
                walk(sub, depth + 1);
            continue;
        }
        TwValue v;
        if (f.getValue(v))
            (void)v.toString();
    }
}

// Creates the object of the record's type and loads it, as a typed handler would.
void loadAsObject(const TwRecord& record) {
    try {
        std::unique_ptr<TwObject> object;
        TwObjectManager::instance().createObject(object, record);
    } catch (const TwException&) {
        // A record that does not fit its type is refused.
    }
}

// The header that the received one re-encodes to must read back field for field.
void checkHeaderRoundTrip(const TwMessageHeader& got) {
    TwMessageHeader h;
    h.init(static_cast<int32_t>(got.getChannelID()), static_cast<int32_t>(got.getFlags()),
           static_cast<int32_t>(got.getMsgID()), got.getType().c_str(), static_cast<int32_t>(got.getStatus()),
           got.getStatusText().c_str());
    h.setRecordLength(0);
    h.setFileLength(got.getFileLength());
    TwBufChain chain(false, 32);
    TwBufCursor w(chain), r(chain);
    h.writeObject(w);
    TwMessageHeader back;
    back.readObject(r);
    FUZZ_CHECK(back.isComplete());
    FUZZ_CHECK(r.remaining() == 0);
    FUZZ_CHECK(back.getChannelID() == got.getChannelID());
    FUZZ_CHECK(back.getMsgID() == got.getMsgID());
    FUZZ_CHECK(back.getFlags() == got.getFlags());
    FUZZ_CHECK(back.getStatus() == got.getStatus());
    FUZZ_CHECK(back.getFileLength() == got.getFileLength());
    FUZZ_CHECK(back.getType() == h.getType());
    FUZZ_CHECK(back.getStatusText() == h.getStatusText());
}

}  // namespace

void twFuzzQuietLogs() { TwLogManager::instance().getRoot()->setLevel(TW_LEVEL_NONE); }

int twFuzzMessageReader(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t mode = data[0] & 3;
    const uint32_t chunkSize = 16 + data[1];
    Splitter split(data[0] | (data[1] << 8));
    data += 2;
    size -= 2;

    TwBufChain chain(false, chunkSize);
    TwBufCursor writer(chain);
    TwBufCursor reader(chain);
    TwMessage message;
    uint64_t fileBytesLeft = 0;
    size_t fed = 0;
    try {
        while (fed < size) {
            // One byte at a time for the first part of the stream, then the rest at once, so
            // that a large body costs no more than it would on a connection.
            size_t piece = size - fed;
            if (mode == 1 && fed < 2048)
                piece = 1;
            else if (mode >= 2)
                piece = std::min(piece, split.next(mode == 2 ? 8 : 300));
            writer.write(data + fed, piece);
            fed += piece;
            for (;;) {
                if (fileBytesLeft > 0) {
                    const uint64_t skip = std::min<uint64_t>(fileBytesLeft, reader.remaining());
                    reader.skip(skip);
                    fileBytesLeft -= skip;
                    if (fileBytesLeft > 0)
                        break;
                }
                const uint64_t before = reader.position();
                message.readObject(reader);
                const TwMessageHeader& h = message.getHeader();
                // A stage never takes part of itself: what was consumed ends on a stage border.
                FUZZ_CHECK(reader.position() >= before);
                if (h.isComplete())
                    FUZZ_CHECK(h.getHeaderLength() >= TwMessageHeader::MIN_LENGTH);
                if (!message.isComplete())
                    break;
                if (TwRecord* record = message.getRecord()) {
                    FUZZ_CHECK(record->getBuffer()->length() == h.getRecordLength());
                    walk(*record, 0);
                    std::ostringstream dump;
                    dump << *record << h;
                    loadAsObject(*record);
                } else {
                    FUZZ_CHECK(h.getRecordLength() == 0);
                }
                checkHeaderRoundTrip(h);
                if (h.hasFile())
                    fileBytesLeft = h.getFileLength();
                message.reset();
            }
        }
    } catch (const TwException&) {
        // The connection would close here.
    }
    return 0;
}

int twFuzzRecordReader(const uint8_t* data, size_t size) {
    TwBufChain chain(false, 16);
    TwBufCursor writer(chain);
    TwBufCursor reader(chain);
    writer.write(data, size);
    TwRecord record(TwRecord::noStorage);
    try {
        record.readObject(reader);
    } catch (const TwException&) {
        FUZZ_CHECK(!record.hasStorage());
        return 0;
    }
    FUZZ_CHECK(record.hasStorage());
    walk(record, 0);
    std::ostringstream dump;
    dump << record;
    loadAsObject(record);

    // A valid record compacts to a valid record, and compacting again changes nothing.
    const Bytes original(record.getBuffer()->data(), record.getBuffer()->data() + record.getBuffer()->length());
    TwRecord once(record);
    once.compact();
    const Bytes first(once.getBuffer()->data(), once.getBuffer()->data() + once.getBuffer()->length());
    TwRecord twice(once);
    twice.compact();
    FUZZ_CHECK(Bytes(twice.getBuffer()->data(), twice.getBuffer()->data() + twice.getBuffer()->length()) == first);
    TwBufChain out(false, 16);
    TwBufCursor w(out), r(out);
    once.writeObject(w);
    TwRecord back(TwRecord::noStorage);
    back.readObject(r);
    FUZZ_CHECK(back.getBuffer()->length() == first.size());
    FUZZ_CHECK(back.fieldCount() == once.fieldCount());
    walk(back, 0);
    // Compacting the copies left the original's bytes as they were.
    FUZZ_CHECK(Bytes(record.getBuffer()->data(), record.getBuffer()->data() + record.getBuffer()->length()) == original);
    return 0;
}

int twFuzzBufCodec(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t opCount = std::min<size_t>(data[0], size - 1);
    const uint8_t* ops = data + 1;
    const uint8_t* payload = ops + opCount;
    const size_t payloadSize = size - 1 - opCount;

    TwBufChain chain(false, 1 + (opCount % 13));
    TwBufCursor writer(chain);
    TwBufCursor reader(chain);
    writer.write(payload, payloadSize);
    try {
        for (size_t i = 0; i < opCount; ++i) {
            const uint64_t before = reader.position();
            switch (ops[i] % 10) {
            case 0:
                reader.readU8();
                break;
            case 1:
                reader.readU16();
                break;
            case 2:
                reader.readU32();
                break;
            case 3:
                reader.readU64();
                break;
            case 4: {
                // A compact number writes back to the same number, in its shortest form.
                const uint64_t v = reader.readCompact();
                TwBufChain c(true, 4);
                TwBufCursor w(c), r(c);
                w.writeCompact(v);
                FUZZ_CHECK(c.totalLength() == compactSize(v));
                FUZZ_CHECK(r.readCompact() == v);
                break;
            }
            case 5: {
                // Decoded text encodes to bytes that decode to the same text (up to its first
                // zero unit, where writing stops).
                TwString text;
                reader.readString(text);
                const TwString head = text.substr(0, text.find(u'\0'));
                TwBufChain c(true, 5);
                TwBufCursor w(c), r(c);
                w.writeString(head);
                FUZZ_CHECK(c.totalLength() == stringSize(head));
                TwString back;
                r.readString(back);
                FUZZ_CHECK(back == head);
                break;
            }
            case 6:
                reader.skip(ops[i] >> 4);
                break;
            case 7: {
                uint8_t buf[16];
                const size_t got = reader.peek(buf, ops[i] >> 4);
                FUZZ_CHECK(got <= 16);
                FUZZ_CHECK(reader.position() == before);
                break;
            }
            case 8: {
                const uint64_t left = reader.remaining();
                FUZZ_CHECK(left == payloadSize - reader.position());
                break;
            }
            case 9: {
                uint8_t buf[16];
                const size_t n = reader.read(buf, ops[i] >> 4);
                FUZZ_CHECK(reader.position() == before + n);
                break;
            }
            }
            FUZZ_CHECK(reader.position() >= before);
            FUZZ_CHECK(reader.position() <= payloadSize);
        }
    } catch (const TwException&) {
        // A short read ends the stream.
    }
    return 0;
}
