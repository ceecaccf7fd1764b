#pragma once
// The framed messages of the service protocol: a header, one serialized record (the body) and,
// for file transfers, a run of raw file bytes that follows the body.
//
// Header wire format (big-endian, strings as a compact byte count and UTF-8 of one UTF-16 unit
// at a time):
//   tag 0x5457 (2) | major (1) | minor (1) | header length (2) | record length (4) |
//   file length (8) | channel id (4) | message id (4) | sequence (2) | flags (4) |
//   type (string) | status (4) | status text (string) | option count (2) | options
// The first 18 bytes are the fixed part. An option is a string key, a 4-byte length and that
// many bytes; options are skipped on input and never written.
//
// The reader is incremental: it takes whole stages only (tag, version, lengths, the rest) and
// can be called again as bytes arrive. What a peer announces is checked before it is trusted:
// a header length below the smallest header, fields that do not end exactly where the header
// length says, a record length above the protocol's cap and, on a file message, a file length
// above the largest signed 64-bit value are refused with status 2.
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "TwSerializable.h"
#include "TwString.h"
#include "TwVersion.h"

class TwBufCursor;
class TwMessageChannel;
class TwObject;
class TwRecord;

class TwMessageHeader : public TwSerializable {
public:
    enum : uint16_t { TAG = 0x5457 };
    // The fixed part, and the smallest header: the fixed part, the 20 bytes of numbers of the
    // variable part and two empty strings.
    enum : uint16_t { FIXED_LENGTH = 18, BASE_LENGTH = 38, MIN_LENGTH = 40 };
    enum Flags : uint32_t { FLAG_RESPONSE = 0x1, FLAG_FILE = 0x2 };
    // The status of a header that cannot be read.
    enum : int32_t { STATUS_BAD_HEADER = 2 };

    TwMessageHeader() { reset(); }

    // Every member to its value after reset; the version to the required protocol version.
    void reset();
    // Sets the members and computes the header length. Throws TwMessageException when the texts
    // do not fit a header.
    void init(int32_t channelId, int32_t flags, int32_t messageId, const char16_t* type, int32_t status,
              const char16_t* statusText);
    // The same on the channel's id.
    void init(TwMessageChannel& channel, int32_t flags, int32_t messageId, const char16_t* type, int32_t status,
              const char16_t* statusText);

    // The fields in wire order, without options; the header length as stored.
    void writeObject(TwBufCursor& cursor) const override;
    // Reads the stages still to do from what is available; consumes nothing of a stage whose
    // bytes have not all arrived. Throws TwMessageException (status 2) for a bad header.
    void readObject(TwBufCursor& cursor) override;

    uint16_t getTag() const { return m_tag; }
    const TwVersion& getVersion() const { return m_version; }
    uint16_t getHeaderLength() const { return m_cbHeader; }
    uint32_t getRecordLength() const { return m_cbRecord; }
    uint64_t getFileLength() const { return m_cbFile; }
    uint32_t getChannelID() const { return m_channelID; }
    uint32_t getMsgID() const { return m_msgID; }
    uint16_t getSequence() const { return m_iSequence; }
    uint32_t getFlags() const { return m_flags; }
    const TwString& getType() const { return m_strType; }
    uint32_t getStatus() const { return m_iStatus; }
    const TwString& getStatusText() const { return m_strStatus; }
    uint16_t getOptCount() const { return m_iOptCount; }
    bool isResponse() const { return (m_flags & FLAG_RESPONSE) != 0; }
    bool hasFile() const { return (m_flags & FLAG_FILE) != 0; }

    void setVersion(const TwVersion& version) { m_version = version; }
    void setRecordLength(uint32_t n) { m_cbRecord = n; }
    void setFileLength(uint64_t n) { m_cbFile = n; }
    void setChannelID(uint32_t id) { m_channelID = id; }
    void setMsgID(uint32_t id) { m_msgID = id; }
    void setFlags(uint32_t flags) { m_flags = flags; }

    // Reading progress.
    bool isTagRead() const { return m_tagRead; }
    bool isVersionRead() const { return m_versionRead; }
    bool isLengthsRead() const { return m_lengthsRead; }
    bool isComplete() const { return m_complete; }

private:
    void readRest(TwBufCursor& cursor);

    uint16_t m_tag;
    TwVersion m_version;
    uint16_t m_cbHeader;
    uint32_t m_cbRecord;
    uint64_t m_cbFile;
    uint32_t m_channelID;
    uint32_t m_msgID;
    uint16_t m_iSequence;
    uint32_t m_flags;
    TwString m_strType;
    uint32_t m_iStatus;
    TwString m_strStatus;
    uint16_t m_iOptCount;
    bool m_tagRead;
    bool m_versionRead;
    bool m_lengthsRead;
    bool m_complete;
};

// " [otype='TwMessageHeader.TwMessage' m_version='5.2' m_channelID='0' ... m_iOptCount='0']";
// "null" for a null pointer.
std::ostream& operator<<(std::ostream& os, const TwMessageHeader& header);
std::ostream& operator<<(std::ostream& os, const TwMessageHeader* header);

// One header option. Nothing creates options: writing one writes nothing, reading one reads
// its key, length and data and keeps none of them.
class TwMsgOpt : public TwSerializable {
public:
    void writeObject(TwBufCursor& cursor) const override;
    void readObject(TwBufCursor& cursor) override;
};

class TwMessage : public TwSerializable {
public:
    // A reset message without a record: the connection's incoming message.
    TwMessage();
    // The header from the arguments, the body saved from the object (which stays the caller's).
    TwMessage(int32_t channelId, TwObject& body, const char16_t* type, int32_t flags, int32_t messageId,
              int32_t status, const char16_t* statusText);
    // A file message: as above, and byteCount bytes of the stored data of storageKey from
    // fileOffset follow the body (flags bit 0x2). A byteCount of -1 leaves the size open; the
    // connection learns it from the storage. Otherwise the storage is asked for the data's size:
    // TwStorageException ("file not found", "invalid key") when it cannot tell, TwIoException
    // when the count is greater than the size.
    TwMessage(int32_t channelId, TwObject& body, const TwString& storageKey, int64_t fileOffset, int64_t byteCount,
              const char16_t* type, int32_t flags, int32_t messageId, int32_t status, const char16_t* statusText);
    // The forms built for a channel: its id, and its message priority as the priority.
    TwMessage(TwMessageChannel& channel, TwObject& body, const char16_t* type, int32_t flags, int32_t messageId,
              int32_t status, const char16_t* statusText);
    // With an empty record as the body.
    TwMessage(TwMessageChannel& channel, const char16_t* type, int32_t flags, int32_t messageId, int32_t status,
              const char16_t* statusText);
    TwMessage(TwMessageChannel& channel, TwObject& body, const TwString& storageKey, int64_t fileOffset,
              int64_t byteCount, const char16_t* type, int32_t flags, int32_t messageId, int32_t status,
              const char16_t* statusText);
    ~TwMessage() override;
    TwMessage(const TwMessage&) = delete;
    TwMessage& operator=(const TwMessage&) = delete;

    // Replaces the record by the object's packed record and sets the header's record length.
    void setBody(TwObject& body);
    // Clears the body-read flag, sets priority 1, resets the header and deletes the record.
    void reset();

    // The header, then the record; file bytes are not written here.
    void writeObject(TwBufCursor& cursor) const override;
    // Reads the header, then the body once all of its bytes are there; never file bytes.
    // Throws TwMessageException for a bad header and the record reader's exceptions for a bad
    // body.
    void readObject(TwBufCursor& cursor) override;
    // The header and, when it has one, the body have been read.
    bool isComplete() const { return m_header.isComplete() && m_bodyRead; }
    bool isBodyRead() const { return m_bodyRead; }

    TwMessageHeader& getHeader() { return m_header; }
    const TwMessageHeader& getHeader() const { return m_header; }
    TwRecord* getRecord() const { return m_record.get(); }
    // Takes the record out; the message keeps none.
    std::unique_ptr<TwRecord> takeRecord();
    // A copy of the record sharing its bytes (null without a record); the message keeps its own.
    std::unique_ptr<TwRecord> copyRecord() const;

    const TwString& getStorageKey() const { return m_storageKey; }
    int64_t getFileOffset() const { return m_fileOffset; }
    int32_t getPriority() const { return m_priority; }
    void setPriority(int32_t priority) { m_priority = priority; }

private:
    TwMessageHeader m_header;
    std::unique_ptr<TwRecord> m_record;
    TwString m_storageKey;
    int64_t m_fileOffset = 0;
    bool m_bodyRead = false;
    int32_t m_priority = 1;
};

// The header's printed form; "null" for a null pointer.
std::ostream& operator<<(std::ostream& os, const TwMessage& message);
std::ostream& operator<<(std::ostream& os, const TwMessage* message);
