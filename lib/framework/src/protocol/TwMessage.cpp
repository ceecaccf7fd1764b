#include "TwMessage.h"

#include <limits>
#include <ostream>
#include <string>

#include "TwBuf.h"
#include "TwContigBuf.h"
#include "TwException.h"
#include "TwEmptyMessage.h"
#include "TwLog.h"
#include "TwMessageChannel.h"
#include "TwObject.h"
#include "TwProtocolCore.h"
#include "TwRecord.h"
#include "TwStorage.h"

TW_LOG_CATEGORY(s_log, "framework.message");

namespace {

TwString number(uint64_t n) { return fromUtf8(std::to_string(n)); }

[[noreturn]] void badHeader(const TwString& text) {
    TW_THROW(s_log, TwMessageException(TwMessageHeader::STATUS_BAD_HEADER, text));
}

// Reads fields that must lie inside a run of known length: a read that would pass the end is
// refused before anything of it is consumed, so a peer's counts never reach past its header.
class BoundedReader {
public:
    BoundedReader(TwBufCursor& cursor, uint64_t length, uint16_t headerLength)
        : m_cursor(cursor), m_left(length), m_headerLength(headerLength) {}

    uint64_t left() const { return m_left; }
    uint16_t u16() { return static_cast<uint16_t>(take(2, [this] { return m_cursor.readU16(); })); }
    uint32_t u32() { return static_cast<uint32_t>(take(4, [this] { return m_cursor.readU32(); })); }
    uint64_t compact() {
        need(1);
        const uint8_t* p = nullptr;
        if (m_cursor.readableSpan(1, &p) == 0)
            TW_THROW(s_log, TwIoException(u"Incomplete Read"));
        const uint8_t marker = *p;
        const uint64_t size = marker < 253 ? 1 : marker == 255 ? 3 : marker == 254 ? 5 : 9;
        return take(size, [this] { return m_cursor.readCompact(); });
    }
    void string(TwString& out) {
        const uint64_t n = compact();
        need(n);
        m_left -= n;
        m_cursor.readString(out, static_cast<int64_t>(n));
    }
    void skip(uint64_t n) {
        need(n);
        m_left -= n;
        m_cursor.skip(n);
    }

    // The fields ended before the header's end.
    [[noreturn]] void mismatch() const {
        badHeader(u"Message header length " + number(m_headerLength) + u" does not match the length of its fields");
    }

private:
    void need(uint64_t n) const {
        if (n > m_left)
            mismatch();
    }
    template <class Read>
    uint64_t take(uint64_t n, Read read) {
        need(n);
        m_left -= n;
        return read();
    }

    TwBufCursor& m_cursor;
    uint64_t m_left;
    uint16_t m_headerLength;
};

void readOption(BoundedReader& in) {
    TwString key;
    in.string(key);
    in.skip(in.u32());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TwMessageHeader

void TwMessageHeader::reset() {
    m_tag = TAG;
    m_version = TwProtocolCore::requiredVersion();
    m_cbHeader = 0;
    m_cbRecord = 0;
    m_cbFile = 0;
    m_channelID = 0xFFFFFFFFu;
    m_msgID = 0;
    m_iSequence = 1;
    m_flags = 0;
    m_strType = u"MSG_TYPE_UNINITIALIZED";
    m_iStatus = 0;
    m_strStatus = u"ERR_DESC_UNINITIALIZED";
    m_iOptCount = 0;
    m_tagRead = false;
    m_versionRead = false;
    m_lengthsRead = false;
    m_complete = false;
}

void TwMessageHeader::init(int32_t channelId, int32_t flags, int32_t messageId, const char16_t* type, int32_t status,
                           const char16_t* statusText) {
    const uint64_t length = BASE_LENGTH + stringSize(type) + stringSize(statusText);
    if (length > std::numeric_limits<uint16_t>::max())
        badHeader(u"Message header length " + number(length) + u" is above the limit of 65535");
    m_channelID = static_cast<uint32_t>(channelId);
    m_flags = static_cast<uint32_t>(flags);
    m_msgID = static_cast<uint32_t>(messageId);
    m_strType = type ? type : u"";
    m_iStatus = static_cast<uint32_t>(status);
    m_strStatus = statusText ? statusText : u"";
    m_cbHeader = static_cast<uint16_t>(length);
}

void TwMessageHeader::init(TwMessageChannel& channel, int32_t flags, int32_t messageId, const char16_t* type,
                           int32_t status, const char16_t* statusText) {
    init(channel.getChannelId(), flags, messageId, type, status, statusText);
}

void TwMessageHeader::writeObject(TwBufCursor& cursor) const {
    cursor.writeU16(m_tag);
    cursor.writeU8(m_version.getMajor());
    cursor.writeU8(m_version.getMinor());
    cursor.writeU16(m_cbHeader);
    cursor.writeU32(m_cbRecord);
    cursor.writeU64(m_cbFile);
    cursor.writeU32(m_channelID);
    cursor.writeU32(m_msgID);
    cursor.writeU16(m_iSequence);
    cursor.writeU32(m_flags);
    cursor.writeString(m_strType);
    cursor.writeU32(m_iStatus);
    cursor.writeString(m_strStatus);
    cursor.writeU16(m_iOptCount);
}

void TwMessageHeader::readObject(TwBufCursor& cursor) {
    if (!m_tagRead) {
        if (cursor.remaining() < 2)
            return;
        m_tag = cursor.readU16();
        m_tagRead = true;
        if (m_tag != TAG)
            badHeader(u"Message header tag mismatch; received " + number(m_tag) + u", expected " + number(TAG));
    }
    if (!m_versionRead) {
        if (cursor.remaining() < 2)
            return;
        const uint8_t major = cursor.readU8();
        const uint8_t minor = cursor.readU8();
        m_version = TwVersion(major, minor);
        m_versionRead = true;
        const TwVersion required = TwProtocolCore::requiredVersion();
        if (!required.isCompatible(major, minor))
            badHeader(u"Received message header version " + number(major) + u"." + number(minor) +
                      u" is incompatible with required version " + number(required.getMajor()) + u"." +
                      number(required.getMinor()));
    }
    if (!m_lengthsRead) {
        if (cursor.remaining() < 14)
            return;
        m_cbHeader = cursor.readU16();
        m_cbRecord = cursor.readU32();
        m_cbFile = cursor.readU64();
        m_lengthsRead = true;
        if (m_cbHeader < MIN_LENGTH)
            badHeader(u"Message header length " + number(m_cbHeader) + u" is below the minimum of " +
                      number(MIN_LENGTH));
        if (m_cbRecord != 0 && m_cbRecord < TwRecord::HEADER_SIZE)
            badHeader(u"Message record length " + number(m_cbRecord) + u" is below the smallest record of " +
                      number(TwRecord::HEADER_SIZE));
        const uint32_t limit = TwProtocolCore::maxRecordLength();
        if (m_cbRecord > limit)
            badHeader(u"Message record length " + number(m_cbRecord) + u" is above the limit of " + number(limit));
    }
    if (!m_complete) {
        if (cursor.remaining() < static_cast<uint64_t>(m_cbHeader - FIXED_LENGTH))
            return;
        readRest(cursor);
        m_complete = true;
    }
}

void TwMessageHeader::readRest(TwBufCursor& cursor) {
    BoundedReader in(cursor, m_cbHeader - FIXED_LENGTH, m_cbHeader);
    m_channelID = in.u32();
    m_msgID = in.u32();
    m_iSequence = in.u16();
    m_flags = in.u32();
    // File data is counted and sent as signed 64-bit lengths: a length beyond them is no length
    // the connection could ever reach the end of.
    const uint64_t maxFile = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (hasFile() && m_cbFile > maxFile)
        badHeader(u"Message file length " + number(m_cbFile) + u" is above the limit of " + number(maxFile));
    in.string(m_strType);
    m_iStatus = in.u32();
    in.string(m_strStatus);
    m_iOptCount = in.u16();
    for (uint16_t i = 0; i < m_iOptCount; ++i)
        readOption(in);
    if (in.left() != 0)
        in.mismatch();
}

std::ostream& operator<<(std::ostream& os, const TwMessageHeader& h) {
    os << " [otype='TwMessageHeader.TwMessage'";
    os << " m_version='" << unsigned(h.getVersion().getMajor()) << "." << unsigned(h.getVersion().getMinor()) << "'";
    os << " m_channelID='" << std::to_string(h.getChannelID()) << "'";
    os << " m_msgID='" << std::to_string(h.getMsgID()) << "'";
    os << " m_cbHeader='" << std::to_string(h.getHeaderLength()) << "'";
    os << " m_cbRecord='" << std::to_string(h.getRecordLength()) << "'";
    os << " m_cbFile='" << std::to_string(h.getFileLength()) << "'";
    os << " m_iSequence='" << std::to_string(h.getSequence()) << "'";
    os << " m_flags='" << std::to_string(h.getFlags()) << "'";
    os << " m_strType='" << h.getType() << "'";
    os << " m_iStatus='" << std::to_string(h.getStatus()) << "'";
    os << " m_strStatus='" << h.getStatusText() << "'";
    os << " m_iOptCount='" << std::to_string(h.getOptCount()) << "'";
    return os << "]";
}

std::ostream& operator<<(std::ostream& os, const TwMessageHeader* header) {
    if (!header)
        return os << "null";
    return os << *header;
}

// ---------------------------------------------------------------------------------------------
// TwMsgOpt

void TwMsgOpt::writeObject(TwBufCursor&) const {}

void TwMsgOpt::readObject(TwBufCursor& cursor) {
    BoundedReader in(cursor, std::numeric_limits<uint64_t>::max(), 0);
    readOption(in);
}

// ---------------------------------------------------------------------------------------------
// TwMessage

TwMessage::TwMessage() { TwFunctionTrace trace(s_log, "TwMessage"); }

TwMessage::TwMessage(int32_t channelId, TwObject& body, const char16_t* type, int32_t flags, int32_t messageId,
                     int32_t status, const char16_t* statusText) {
    TwFunctionTrace trace(s_log, "TwMessage");
    m_header.init(channelId, flags, messageId, type, status, statusText);
    setBody(body);
}

TwMessage::TwMessage(int32_t channelId, TwObject& body, const TwString& storageKey, int64_t fileOffset,
                     int64_t byteCount, const char16_t* type, int32_t flags, int32_t messageId, int32_t status,
                     const char16_t* statusText)
    : TwMessage(channelId, body, type, flags | TwMessageHeader::FLAG_FILE, messageId, status, statusText) {
    m_storageKey = storageKey;
    m_fileOffset = fileOffset;
    if (byteCount == -1) {
        m_header.setFileLength(static_cast<uint64_t>(-1));
        return;
    }
    int64_t size = 0;
    const int result = TwStorageManager::instance()->size(storageKey, size);
    if (result == TW_SSTATUS_NOT_FOUND)
        TW_THROW(s_log, TwStorageException(TW_SSTATUS_NOT_FOUND, u"file not found"));
    if (result != TW_SSTATUS_OK)
        TW_THROW(s_log, TwStorageException(result, u"invalid key"));
    if (byteCount > size) {
        const TwString text =
            u"Requested byte count " + number(static_cast<uint64_t>(byteCount)) + u" greater than size on disk " +
            number(static_cast<uint64_t>(size));
        TW_LOG_ERROR(s_log, text);
        TW_THROW(s_log, TwIoException(text));
    }
    m_header.setFileLength(static_cast<uint64_t>(byteCount));
}

TwMessage::TwMessage(TwMessageChannel& channel, TwObject& body, const char16_t* type, int32_t flags,
                     int32_t messageId, int32_t status, const char16_t* statusText)
    : TwMessage(channel.getChannelId(), body, type, flags, messageId, status, statusText) {
    m_priority = channel.getMessagePriority();
}

TwMessage::TwMessage(TwMessageChannel& channel, const char16_t* type, int32_t flags, int32_t messageId, int32_t status,
                     const char16_t* statusText)
    : TwMessage(channel.getChannelId(), *std::make_unique<TwEmptyMessage>(), type, flags, messageId, status,
                statusText) {
    m_priority = channel.getMessagePriority();
}

TwMessage::TwMessage(TwMessageChannel& channel, TwObject& body, const TwString& storageKey, int64_t fileOffset,
                     int64_t byteCount, const char16_t* type, int32_t flags, int32_t messageId, int32_t status,
                     const char16_t* statusText)
    : TwMessage(channel.getChannelId(), body, storageKey, fileOffset, byteCount, type, flags, messageId, status,
                statusText) {
    m_priority = channel.getMessagePriority();
}

TwMessage::~TwMessage() { TwFunctionTrace trace(s_log, "~TwMessage"); }

void TwMessage::setBody(TwObject& body) {
    auto record = std::make_unique<TwRecord>();
    body.save(*record);
    record->compact();
    m_header.setRecordLength(record->getBuffer()->length());
    m_record = std::move(record);
}

void TwMessage::reset() {
    TwFunctionTrace trace(s_log, "reset");
    m_bodyRead = false;
    m_priority = 1;
    m_header.reset();
    m_record.reset();
}

void TwMessage::writeObject(TwBufCursor& cursor) const {
    TwFunctionTrace trace(s_log, "writeObject");
    m_header.writeObject(cursor);
    if (m_record)
        m_record->writeObject(cursor);
}

void TwMessage::readObject(TwBufCursor& cursor) {
    TwFunctionTrace trace(s_log, "readObject");
    m_header.readObject(cursor);
    if (!m_header.isComplete() || m_bodyRead)
        return;
    const uint32_t length = m_header.getRecordLength();
    if (cursor.remaining() < length)
        return;
    if (length > 0) {
        // The record's own size must be the header's, or the stream would lose its framing.
        const uint8_t* p = nullptr;
        cursor.readableSpan(1, &p);  // stands the cursor on the record's first byte
        uint8_t size[4];
        cursor.peek(size, 4);
        const uint32_t own = (uint32_t(size[0]) << 24) | (uint32_t(size[1]) << 16) | (uint32_t(size[2]) << 8) | size[3];
        if (own != length)
            badHeader(u"Message record length " + number(length) + u" differs from the record's own size " +
                      number(own));
        auto record = std::make_unique<TwRecord>(TwRecord::noStorage);
        record->readObject(cursor);
        m_record = std::move(record);
    }
    m_bodyRead = true;
}

std::unique_ptr<TwRecord> TwMessage::takeRecord() { return std::move(m_record); }

std::unique_ptr<TwRecord> TwMessage::copyRecord() const {
    if (!m_record)
        return nullptr;
    return std::make_unique<TwRecord>(*m_record);
}

std::ostream& operator<<(std::ostream& os, const TwMessage& message) { return os << message.getHeader(); }

std::ostream& operator<<(std::ostream& os, const TwMessage* message) {
    if (!message)
        return os << "null";
    return os << *message;
}
