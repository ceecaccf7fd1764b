// The message header codec, its incremental reader and the message with its record body.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TwBuf.h"
#include "TwConfig.h"
#include "TwContigBuf.h"
#include "TwEmptyMessage.h"
#include "TwException.h"
#include "TwMessage.h"
#include "TwMessageChannel.h"
#include "TwProtocolCore.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwValue.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A body with one text field, written through the record API.
class NoteBody : public TwObject {
public:
    explicit NoteBody(const TwString& text = u"") : m_text(text) {}
    void exchange(TwRecordExchange& ex) override {
        TwObject::exchange(ex);
        if (!ex.isLoading())
            ex.getRecord().getOrAddField("note").setValue(TwValue(m_text), 0);
    }

private:
    TwString m_text;
};

const TwObjectFactoryT<NoteBody> s_noteFactory(typeid(NoteBody), u"TwMessageTestNote", u"TwObject");

Bytes bytesOf(const TwMessage& m) {
    TwBufChain chain(true, 64);
    {
        TwBufCursor w(chain);
        m.writeObject(w);
    }
    TwBufCursor r(chain);
    Bytes out(static_cast<size_t>(r.remaining()));
    r.readExact(out.data(), out.size());
    return out;
}

TwString noteOf(const TwRecord& r) {
    TwValue v;
    TwString s;
    if (r.findField("note").getValue(v))
        v.getString(s);
    return s;
}

// A stream buffer as a connection's input: a writer appends what arrives, a reader follows.
struct Stream {
    TwBufChain chain{false, 7};
    TwBufCursor writer{chain};
    TwBufCursor reader{chain};
    void feed(const Bytes& b, size_t from, size_t to) { writer.write(b.data() + from, to - from); }
};

void expectSameHeader(const TwMessageHeader& a, const TwMessageHeader& b) {
    EXPECT_EQ(a.getVersion().getMajor(), b.getVersion().getMajor());
    EXPECT_EQ(a.getVersion().getMinor(), b.getVersion().getMinor());
    EXPECT_EQ(a.getHeaderLength(), b.getHeaderLength());
    EXPECT_EQ(a.getRecordLength(), b.getRecordLength());
    EXPECT_EQ(a.getFileLength(), b.getFileLength());
    EXPECT_EQ(a.getChannelID(), b.getChannelID());
    EXPECT_EQ(a.getMsgID(), b.getMsgID());
    EXPECT_EQ(a.getSequence(), b.getSequence());
    EXPECT_EQ(a.getFlags(), b.getFlags());
    EXPECT_EQ(a.getType(), b.getType());
    EXPECT_EQ(a.getStatus(), b.getStatus());
    EXPECT_EQ(a.getStatusText(), b.getStatusText());
    EXPECT_EQ(a.getOptCount(), b.getOptCount());
}

// The status and text of the TwMessageException that reading the bytes raises.
std::string readFailure(const Bytes& bytes) {
    Stream s;
    s.feed(bytes, 0, bytes.size());
    TwMessage m;
    try {
        m.readObject(s.reader);
    } catch (const TwMessageException& e) {
        return toUtf8(e.getMessage());
    }
    return "(no exception)";
}

void putU16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void putU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(TwMessageHeader, InitComputesTheLengthFromTheEncodedTexts) {
    struct Case {
        TwString type;
        TwString status;
        uint16_t length;
    };
    const Case cases[] = {
        {u"tw.hello", u"", 48},                                  // 38 + (1 + 8) + (1 + 0)
        {TwString(252, u'a'), u"", 38 + 1 + 252 + 1},           // one-byte count
        {TwString(253, u'a'), u"", 38 + 3 + 253 + 1},           // 255 and two bytes
        {u"\u00e9", u"\u20ac", 38 + 1 + 2 + 1 + 3},              // two- and three-byte units
    };
    for (const Case& c : cases) {
        TwMessageHeader h;
        h.init(3, 0, 1, c.type.c_str(), 0, c.status.c_str());
        EXPECT_EQ(h.getHeaderLength(), c.length) << toUtf8(c.type);
    }
    TwMessageHeader h;
    const TwString huge(70000, u'x');
    EXPECT_THROW(h.init(0, 0, 0, huge.c_str(), 0, u""), TwMessageException);
}

TEST(TwMessageHeader, ResetValuesAndPrintedForm) {
    TwMessageHeader h;
    EXPECT_EQ(h.getChannelID(), 0xFFFFFFFFu);
    EXPECT_EQ(h.getSequence(), 1);
    EXPECT_EQ(h.getType(), u"MSG_TYPE_UNINITIALIZED");
    EXPECT_EQ(h.getStatusText(), u"ERR_DESC_UNINITIALIZED");
    h.init(-2, 1, -3, u"tw.auth", 3, u"bad");
    std::ostringstream s;
    s << h << "|" << static_cast<const TwMessageHeader*>(nullptr);
    EXPECT_EQ(s.str(),
              " [otype='TwMessageHeader.TwMessage' m_version='5.2' m_channelID='4294967294' m_msgID='4294967293'"
              " m_cbHeader='50' m_cbRecord='0' m_cbFile='0' m_iSequence='1' m_flags='1' m_strType='tw.auth'"
              " m_iStatus='3' m_strStatus='bad' m_iOptCount='0']|null");
}

TEST(TwMessage, WireBytesOfAHeader) {
    TwEmptyMessage empty;
    TwMessage m(5, empty, u"tw.hello", 0, 9, 0, u"");
    const Bytes b = bytesOf(m);
    const Bytes expectedHeader = {
        0x54, 0x57, 5, 2, 0, 48,                  // tag, version, header length
        0, 0, 0, static_cast<uint8_t>(m.getHeader().getRecordLength()),  // record length
        0, 0, 0, 0, 0, 0, 0, 0,                   // file length
        0, 0, 0, 5, 0, 0, 0, 9, 0, 1, 0, 0, 0, 0,  // channel, message id, sequence, flags
        8, 't', 'w', '.', 'h', 'e', 'l', 'l', 'o',  // type
        0, 0, 0, 0, 0,                            // status, empty status text
        0, 0,                                     // no options
    };
    ASSERT_EQ(b.size(), 48u + m.getHeader().getRecordLength());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 48), expectedHeader);
    // The body is the packed record, which carries the required version too.
    EXPECT_EQ(b[48 + 4], 'T');
    EXPECT_EQ(b[48 + 7], 5);
    EXPECT_EQ(b[48 + 8], 2);
}

// A response with a record body and announced file bytes, as sent.
struct Sample {
    TwMessage sent;
    Bytes bytes;
    Sample() : sent(7, body(), u"tw.file", TwMessageHeader::FLAG_RESPONSE | TwMessageHeader::FLAG_FILE, 42, 0, u"ok") {
        sent.getHeader().setFileLength(123456789012ull);
        bytes = bytesOf(sent);
    }
    static NoteBody& body() {
        static NoteBody b(u"caf\u00e9 \U0001F600");
        return b;
    }
};

TEST(TwMessage, RoundTripWithBodyAndFileLength) {
    const Sample sample;
    const TwMessage& sent = sample.sent;
    const Bytes& b = sample.bytes;
    Stream s;
    s.feed(b, 0, b.size());
    TwMessage got;
    got.readObject(s.reader);
    ASSERT_TRUE(got.isComplete());
    expectSameHeader(got.getHeader(), sent.getHeader());
    ASSERT_NE(got.getRecord(), nullptr);
    EXPECT_EQ(noteOf(*got.getRecord()), u"caf\u00e9 \U0001F600");
    // The file bytes are not the message's: nothing after the body was consumed.
    EXPECT_EQ(s.reader.position(), b.size());

    std::unique_ptr<TwRecord> copy = got.copyRecord();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(got.getRecord(), nullptr);
    std::unique_ptr<TwRecord> taken = got.takeRecord();
    EXPECT_EQ(got.getRecord(), nullptr);
    EXPECT_EQ(got.copyRecord(), nullptr);
    EXPECT_EQ(noteOf(*copy), noteOf(*taken));

    got.reset();
    EXPECT_FALSE(got.isComplete());
    EXPECT_FALSE(got.getHeader().isTagRead());
    EXPECT_EQ(got.getPriority(), 1);
}

TEST(TwMessage, OneByteAtATimeCompletesEachStageOnItsLastByte) {
    const Sample sample;
    const TwMessage& sent = sample.sent;
    const Bytes& b = sample.bytes;
    const size_t headerLength = sent.getHeader().getHeaderLength();
    Stream s;
    TwMessage got;
    for (size_t i = 0; i < b.size(); ++i) {
        s.feed(b, i, i + 1);
        got.readObject(s.reader);
        const size_t have = i + 1;
        ASSERT_EQ(got.getHeader().isTagRead(), have >= 2) << have;
        ASSERT_EQ(got.getHeader().isVersionRead(), have >= 4) << have;
        ASSERT_EQ(got.getHeader().isLengthsRead(), have >= 18) << have;
        ASSERT_EQ(got.getHeader().isComplete(), have >= headerLength) << have;
        ASSERT_EQ(got.isComplete(), have == b.size()) << have;
        // No stage takes part of a field: the reader stands on a stage border.
        const uint64_t pos = s.reader.position();
        ASSERT_TRUE(pos == 0 || pos == 2 || pos == 4 || pos == 18 || pos == headerLength || pos == b.size()) << pos;
    }
    expectSameHeader(got.getHeader(), sent.getHeader());
    EXPECT_EQ(noteOf(*got.getRecord()), u"caf\u00e9 \U0001F600");
}

TEST(TwMessage, SplitAtEveryOffset) {
    const Sample sample;
    const TwMessage& sent = sample.sent;
    const Bytes& b = sample.bytes;
    for (size_t split = 0; split <= b.size(); ++split) {
        Stream s;
        TwMessage got;
        s.feed(b, 0, split);
        got.readObject(s.reader);
        ASSERT_EQ(got.isComplete(), split == b.size()) << split;
        s.feed(b, split, b.size());
        got.readObject(s.reader);
        ASSERT_TRUE(got.isComplete()) << split;
        expectSameHeader(got.getHeader(), sent.getHeader());
        ASSERT_EQ(noteOf(*got.getRecord()), u"caf\u00e9 \U0001F600") << split;
    }
}

TEST(TwMessage, BackToBackMessagesOnOneStream) {
    TwEmptyMessage empty;
    TwMessage a(1, empty, u"tw.heartbeat", 0, 1, 0, u"");
    Bytes b = bytesOf(a);
    const Bytes second = Sample().bytes;
    b.insert(b.end(), second.begin(), second.end());
    Stream s;
    s.feed(b, 0, b.size());
    TwMessage got;
    got.readObject(s.reader);
    ASSERT_TRUE(got.isComplete());
    EXPECT_EQ(got.getHeader().getType(), u"tw.heartbeat");
    got.reset();
    got.readObject(s.reader);
    ASSERT_TRUE(got.isComplete());
    EXPECT_EQ(got.getHeader().getType(), u"tw.file");
}

TEST(TwMessageHeader, TagAndVersionAreChecked) {
    TwEmptyMessage empty;
    TwMessage m(0, empty, u"tw.hello", 0, 0, 0, u"");
    const Bytes good = bytesOf(m);

    Bytes tag = good;
    tag[0] = 'X';
    tag[1] = 'Y';
    EXPECT_EQ(readFailure(tag), "2 (Message header tag mismatch; received 22617, expected 21591)");

    // Only the major number is compared.
    struct Case {
        uint8_t major, minor;
        const char* failure;
    };
    const Case cases[] = {
        {5, 9, "(no exception)"},
        {5, 0, "(no exception)"},
        {4, 2, "2 (Received message header version 4.2 is incompatible with required version 5.2)"},
        {6, 2, "2 (Received message header version 6.2 is incompatible with required version 5.2)"},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        b[2] = c.major;
        b[3] = c.minor;
        EXPECT_EQ(readFailure(b), c.failure) << int(c.major) << "." << int(c.minor);
    }

    // The exception carries the status and its text apart.
    Stream s;
    s.feed(tag, 0, tag.size());
    TwMessage got;
    try {
        got.readObject(s.reader);
        ADD_FAILURE();
    } catch (const TwMessageException& e) {
        EXPECT_EQ(e.getStatus(), 2);
        EXPECT_EQ(e.getClassName(), u"TwMessageException");
        EXPECT_EQ(e.getStatusText(), u"Message header tag mismatch; received 22617, expected 21591");
    }
}

TEST(TwMessageHeader, OptionsAreSkipped) {
    // A header with two options that its length counts, then a body.
    TwEmptyMessage empty;
    TwMessage m(0, empty, u"t", 0, 0, 0, u"");
    Bytes b = bytesOf(m);
    const Bytes options = {0, 2, 1, 'k', 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0};
    const size_t countAt = m.getHeader().getHeaderLength() - 2;
    b.insert(b.begin() + countAt + 2, options.begin() + 2, options.end());
    putU16(b, countAt, 2);
    putU16(b, 4, static_cast<uint16_t>(m.getHeader().getHeaderLength() + options.size() - 2));
    Stream s;
    s.feed(b, 0, b.size());
    TwMessage got;
    got.readObject(s.reader);
    ASSERT_TRUE(got.isComplete());
    EXPECT_EQ(got.getHeader().getOptCount(), 2);
    EXPECT_NE(got.getRecord(), nullptr);
    EXPECT_EQ(s.reader.position(), b.size());
}

// Messages built for a channel take its id and its message priority; the bodiless form
// carries an empty record.
TEST(TwMessage, ChannelFormsTakeTheChannelsIdAndPriority) {
    TwMessageChannel channel;
    channel.setChannelId(7);
    NoteBody body(u"x");
    TwMessage withBody(channel, body, u"a.b", 1, 3, 0, u"");
    TwMessage bare(channel, u"tw.proto.close", 0, 4, 2, u"why");
    for (TwMessage* m : {&withBody, &bare}) {
        EXPECT_EQ(m->getHeader().getChannelID(), 7u);
        EXPECT_EQ(m->getPriority(), channel.getMessagePriority());
        ASSERT_NE(m->getRecord(), nullptr);
    }
    EXPECT_EQ(bare.getHeader().getStatus(), 2u);
    EXPECT_EQ(bare.getHeader().getStatusText(), u"why");
    TwMessageHeader header;
    header.init(channel, 1, 9, u"t", 0, u"");
    EXPECT_EQ(header.getChannelID(), 7u);
    EXPECT_EQ(header.getHeaderLength(), TwMessageHeader::BASE_LENGTH + 2 + 1);
}

TEST(TwMessage, NoBodyIsCompleteWithTheHeader) {
    TwEmptyMessage empty;
    TwMessage m(0, empty, u"tw.proto.close", 0, 0, 0, u"");
    Bytes b = bytesOf(m);
    b.resize(m.getHeader().getHeaderLength());
    putU32(b, 6, 0);
    Stream s;
    s.feed(b, 0, b.size());
    TwMessage got;
    got.readObject(s.reader);
    EXPECT_TRUE(got.isComplete());
    EXPECT_EQ(got.getRecord(), nullptr);
}

TEST(TwMessageHeader, AnnouncedLengthsAreCheckedBeforeTheyAreTrusted) {
    TwEmptyMessage empty;
    TwMessage m(0, empty, u"tw.hello", 0, 0, 0, u"st");
    const Bytes good = bytesOf(m);
    const uint16_t hl = m.getHeader().getHeaderLength();
    const uint32_t rl = m.getHeader().getRecordLength();
    const std::string mismatch = "2 (Message header length ";
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"header length below the smallest header", [](Bytes& b) { putU16(b, 4, 17); },
         "2 (Message header length 17 is below the minimum of 40)"},
        {"header length of the fixed part only", [](Bytes& b) { putU16(b, 4, 18); },
         "2 (Message header length 18 is below the minimum of 40)"},
        {"fields end before the header length",
         [&](Bytes& b) {
             putU16(b, 4, static_cast<uint16_t>(hl + 1));
             b.insert(b.begin() + hl, 0);
         },
         mismatch + std::to_string(hl + 1) + " does not match the length of its fields)"},
        {"fields run past the header length", [&](Bytes& b) { putU16(b, 4, static_cast<uint16_t>(hl - 1)); },
         mismatch + std::to_string(hl - 1) + " does not match the length of its fields)"},
        {"type count beyond the header",
         [&](Bytes& b) { b[32] = 200; },
         mismatch + std::to_string(hl) + " does not match the length of its fields)"},
        {"huge compact type count",
         [&](Bytes& b) {
             b[32] = 253;  // an 8-byte count follows; the header cannot hold what it announces
         },
         mismatch + std::to_string(hl) + " does not match the length of its fields)"},
        {"option data beyond the header",
         [&](Bytes& b) { putU16(b, hl - 2, 1); },
         mismatch + std::to_string(hl) + " does not match the length of its fields)"},
        {"record shorter than any record", [](Bytes& b) { putU32(b, 6, 5); },
         "2 (Message record length 5 is below the smallest record of 13)"},
        {"record over the cap", [](Bytes& b) { putU32(b, 6, (64u << 20) + 1); },
         "2 (Message record length 67108865 is above the limit of 67108864)"},
        {"record length other than the record's own size",
         [&](Bytes& b) {
             putU32(b, 6, rl - 1);
             b.pop_back();
         },
         "2 (Message record length " + std::to_string(rl - 1) + " differs from the record's own size " +
             std::to_string(rl) + ")"},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        c.edit(b);
        EXPECT_EQ(readFailure(b), c.failure) << c.what;
    }
}

// A file length beyond the signed 64-bit range (a negative length to a signed reader) is
// refused with the header reader's status; the largest signed length is a length like others.
TEST(TwMessageHeader, AFileLengthBeyondTheSignedRangeIsRefused) {
    TwEmptyMessage empty;
    TwMessage m(0, empty, u"file.data", TwMessageHeader::FLAG_FILE, 3, 0, u"");
    const Bytes good = bytesOf(m);
    auto withFileLength = [&](uint64_t length, uint32_t flags) {
        Bytes b = good;
        putU32(b, 10, static_cast<uint32_t>(length >> 32));
        putU32(b, 14, static_cast<uint32_t>(length));
        putU32(b, 28, flags);
        return b;
    };
    const uint32_t file = TwMessageHeader::FLAG_FILE;
    EXPECT_EQ(readFailure(withFileLength(uint64_t(1) << 63, file)),
              "2 (Message file length 9223372036854775808 is above the limit of 9223372036854775807)");
    EXPECT_EQ(readFailure(withFileLength(~uint64_t(0), file | TwMessageHeader::FLAG_RESPONSE)),
              "2 (Message file length 18446744073709551615 is above the limit of 9223372036854775807)");
    EXPECT_EQ(readFailure(withFileLength((uint64_t(1) << 63) - 1, file)), "(no exception)");
    // Without the file flag no file bytes follow, whatever the length field holds.
    EXPECT_EQ(readFailure(withFileLength(uint64_t(1) << 63, 0)), "(no exception)");
}

TEST(TwMessageHeader, RecordCapIsConfigurable) {
    TwEmptyMessage empty;
    TwMessage m(0, empty, u"tw.hello", 0, 0, 0, u"");
    const Bytes b = bytesOf(m);
    const uint32_t saved = TwProtocolCore::maxRecordLength();
    TwProtocolCore::setMaxRecordLength(m.getHeader().getRecordLength() - 1);
    EXPECT_NE(readFailure(b).find("is above the limit of"), std::string::npos);
    TwProtocolCore::setMaxRecordLength(m.getHeader().getRecordLength());
    EXPECT_EQ(readFailure(b), "(no exception)");
    TwProtocolCore::setMaxRecordLength(saved);
}

TEST(TwMessage, BadBodyRaisesTheRecordReadersException) {
    TwEmptyMessage empty;
    TwMessage m(0, empty, u"tw.hello", 0, 0, 0, u"");
    Bytes b = bytesOf(m);
    b[m.getHeader().getHeaderLength() + 4] = 'X';  // the record's tag
    Stream s;
    s.feed(b, 0, b.size());
    TwMessage got;
    EXPECT_THROW(got.readObject(s.reader), TwRecordException);
}

TEST(TwMsgOpt, ReadsKeyLengthAndDataAndWritesNothing) {
    TwBufChain chain(true, 4);
    TwBufCursor w(chain), r(chain);
    TwMsgOpt opt;
    opt.writeObject(w);
    EXPECT_EQ(chain.totalLength(), 0u);
    const uint8_t bytes[] = {2, 'k', 'y', 0, 0, 0, 2, 'x', 'y', 0x77};
    w.write(bytes, sizeof bytes);
    opt.readObject(r);
    EXPECT_EQ(r.position(), 9u);
    EXPECT_EQ(r.readU8(), 0x77);

    const uint8_t truncated[] = {1, 'k', 0, 0, 0, 9, 'x'};
    w.write(truncated, sizeof truncated);
    EXPECT_THROW(opt.readObject(r), TwIoException);
}

}  // namespace

namespace {

void configureProtocol(const TwString& xml) {
    TwConfigManager mgr;
    mgr.loadString(xml, &TwProtocolCore::instance(), false, false, TwConfigManager::LOCAL);
}

TEST(TwProtocolCore, OverrideAndLimitsFromTheConfiguration) {
    configureProtocol(u"<config><protocol_override major=\"262\"/></config>");  // cut to 8 bits: 6
    EXPECT_EQ(TwProtocolCore::requiredVersion().getMajor(), 6);
    EXPECT_EQ(TwProtocolCore::requiredVersion().getMinor(), 0);

    // Outgoing headers carry 6.0; only major 6 is accepted.
    TwEmptyMessage empty;
    TwMessage m(0, empty, u"tw.hello", 0, 0, 0, u"");
    Bytes b = bytesOf(m);
    EXPECT_EQ(b[2], 6);
    EXPECT_EQ(b[3], 0);
    b[3] = 4;
    EXPECT_EQ(readFailure(b), "(no exception)");
    b[2] = 5;
    b[3] = 2;
    EXPECT_EQ(readFailure(b), "2 (Received message header version 5.2 is incompatible with required version 6.0)");

    // Without a major the element is refused and the version stays.
    EXPECT_THROW(configureProtocol(u"<config><protocol_override minor=\"3\"/></config>"), TwConfigElementException);
    EXPECT_EQ(TwProtocolCore::requiredVersion().getMajor(), 6);
    // Without the element nothing changes.
    configureProtocol(u"<config/>");
    EXPECT_EQ(TwProtocolCore::requiredVersion().getMajor(), 6);
    configureProtocol(u"<config><protocol_override major=\"5\" minor=\"2\"/></config>");
    EXPECT_EQ(TwProtocolCore::requiredVersion().getMinor(), 2);

    const uint32_t saved = TwProtocolCore::maxRecordLength();
    configureProtocol(u"<config><message_limits max_record_bytes=\"4096\"/></config>");
    EXPECT_EQ(TwProtocolCore::maxRecordLength(), 4096u);
    EXPECT_THROW(configureProtocol(u"<config><message_limits max_record_bytes=\"12\"/></config>"),
                 TwInvalidConfigException);
    EXPECT_EQ(TwProtocolCore::maxRecordLength(), 4096u);
    TwProtocolCore::setMaxRecordLength(saved);
}

}  // namespace
