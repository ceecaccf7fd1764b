// Record views, buffer sharing, the field table and field access.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TwContigBuf.h"
#include "TwException.h"
#include "TwObject.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordTestSupport.h"
#include "TwRecordExchange.h"
#include "TwValue.h"

namespace {

using twtest::bytesOf;
using twtest::names;

using twtest::Bytes;

int64_t intOf(const TwRecordField& f) {
    TwValue v;
    int64_t n = -999;
    if (f.isValid() && f.getValue(v))
        v.getInt64(n);
    return n;
}

void setInt(TwRecord& r, const char* name, int64_t v) { r.getOrAddField(name).setValue(TwValue(v), TwRecordField::KEEP_FLAGS); }

uint32_t tableCapacity(const TwRecord& r) {
    const TwContigBuf* b = r.getBuffer();
    return b->getSlotCount(b->readSlot(r.getRoot(), 0));
}

TwString recordError(std::function<void()> f) {
    try {
        f();
    } catch (const TwRecordException& e) {
        return e.getMessage();
    }
    return u"(no exception)";
}

TEST(TwRecordTable, NewRecordIsEmpty) {
    TwRecord r;
    EXPECT_EQ(r.fieldCount(), 0u);
    EXPECT_FALSE(r.begin().hasMore());
    EXPECT_TRUE(r.begin() == r.end());
    EXPECT_EQ(r.getRoot(), 0u);
    EXPECT_EQ(r.getBuffer()->readSlot(0, 0), 11u) << "the table follows the 11-byte root";
    EXPECT_EQ(r.getBuffer()->length(), 11u + 135u);
    EXPECT_TRUE(r.getObjectType().isEmpty());

    TwRecord none(TwRecord::noStorage);
    EXPECT_FALSE(none.hasStorage());
    EXPECT_EQ(none.fieldCount(), 0u);
    EXPECT_FALSE(none.findField("a").isValid());
}

TEST(TwRecordTable, FieldsStayInByteOrderOfTheirNames) {
    TwRecord r;
    for (const char* n : {"b", "a", "c", "Ab", "\xc3\xa9", "a\x01"})
        r.getOrAddField(n, nullptr, true);
    EXPECT_EQ(names(r), (std::vector<std::string>{"Ab", "a", "a\x01", "b", "c", "\xc3\xa9"}));
    uint32_t at = 99;
    EXPECT_FALSE(r.findField("zz", &at).isValid());
    EXPECT_EQ(at, 5u) << "a UTF-8 lead byte sorts after every ASCII name";
    EXPECT_FALSE(r.findField("\xff", &at).isValid());
    EXPECT_EQ(at, 6u);
    EXPECT_TRUE(r.findField("a", &at).isValid());
    EXPECT_EQ(at, 1u);

    bool created = true;
    TwRecordField again = r.getOrAddField("b", &created);
    EXPECT_FALSE(created);
    EXPECT_EQ(again.getOffset(), r.findField("b").getOffset());
    TwRecordFieldIterator it = r.begin(6);
    EXPECT_TRUE(it == r.end());
    EXPECT_TRUE(r.begin(2) != r.end());
}

TEST(TwRecordTable, TableGrowsByDoubling) {
    TwRecord r;
    char name[8];
    for (int i = 0; i < 65; ++i) {
        std::snprintf(name, sizeof name, "f%03d", 64 - i);  // descending: every insert shifts
        setInt(r, name, i);
        if (i == 31) {
            EXPECT_EQ(tableCapacity(r), 32u);
        }
        if (i == 32) {
            EXPECT_EQ(tableCapacity(r), 64u) << "the 33rd field moves the table";
        }
    }
    EXPECT_EQ(tableCapacity(r), 128u);
    EXPECT_EQ(r.fieldCount(), 65u);
    EXPECT_EQ(intOf(r.findField("f000")), 64);
    EXPECT_EQ(intOf(r.findField("f064")), 0);
    r.validate();
}

TEST(TwRecordTable, CopiesShareBytesUntilTheFirstWrite) {
    TwRecord original;
    setInt(original, "a", 1);
    const Bytes before = bytesOf(original);
    const TwContigBuf* buffer = original.getBuffer();

    TwRecord copy(original);
    EXPECT_EQ(copy.getBuffer(), buffer);
    setInt(copy, "a", 2);
    setInt(copy, "b", 3);
    EXPECT_NE(copy.getBuffer(), buffer);
    EXPECT_EQ(original.getBuffer(), buffer) << "the original is not reallocated";
    EXPECT_EQ(bytesOf(original), before) << "and not changed";
    EXPECT_EQ(intOf(original.findField("a")), 1);
    EXPECT_EQ(intOf(copy.findField("a")), 2);

    // A field reference taken before the separation follows its record's new buffer.
    TwRecordField f = original.findField("a");
    TwRecord other(original);
    f.setValue(TwValue(10), 0);
    EXPECT_EQ(intOf(original.findField("a")), 10);
    EXPECT_EQ(intOf(other.findField("a")), 1);

    // A value viewing the record's buffer keeps what it saw.
    TwValue seen;
    original.findField("a").getValue(seen);
    setInt(original, "a", 11);
    int64_t n = 0;
    seen.getInt64(n);
    EXPECT_EQ(n, 10);
}

TEST(TwRecordTable, ObjectTypeAndClear) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwA.TwB"));
    const uint32_t length = r.getBuffer()->length();
    r.setObjectType(TwObjectType(u"TwA.TwB"));
    EXPECT_EQ(r.getBuffer()->length(), length) << "an equal type writes nothing";
    EXPECT_EQ(recordError([&] { r.setObjectType(TwObjectType()); }), u"tried to set object type to empty");
    TwRecord copy(r);
    EXPECT_EQ(copy.getObjectType(), TwObjectType(u"TwA.TwB"));
    copy.loadObjectType();
    EXPECT_EQ(copy.getObjectType(), TwObjectType(u"TwA.TwB")) << "read back from the root";

    setInt(r, "x", 1);
    r.clear();
    EXPECT_EQ(r.fieldCount(), 0u);
    r.loadObjectType();
    EXPECT_TRUE(r.getObjectType().isEmpty()) << "the stored type is dropped";
}

TEST(TwRecordTable, MissingTableIsReported) {
    TwRecord r;
    TwRecord::writableBuffer(r.getStorage()).writeSlot(r.getRoot(), 0, 0);
    EXPECT_EQ(recordError([&] { r.findField("a"); }), u"invalid record: bad toc");
    EXPECT_EQ(recordError([&] { r.fieldCount(); }), u"invalid record header, no TOC block");
    EXPECT_EQ(recordError([&] { r.begin().hasMore(); }), u"invalid record header, no TOC block");
    EXPECT_EQ(recordError([&] { r.insertTocEntry(1, 0); }), u"invalid record header, no TOC block");
    EXPECT_TRUE(r.begin() == r.end()) << "a record without a table counts no fields";
}

TEST(TwRecordTable, InMemoryRecordsValidate) {
    TwRecord r;
    setInt(r, "a", 1);
    setInt(r, "b", 2);
    r.validate();
    TwRecordField bare = r.addField("c", 2);
    EXPECT_EQ(bare.valueType(), 0);
    EXPECT_EQ(recordError([&] { r.validate(); }), u"invalid record: field has no data block");
    bare.setValue(TwValue(), TwRecordField::KEEP_FLAGS);
    r.validate();
    // An unused slot of a 32-slot table that is not 0.
    TwContigBuf& b = TwRecord::writableBuffer(r.getStorage());
    const uint32_t stray = b.writeBlock(TwValue::TAG_NULL, 0, 0, 0);
    b.writeSlot(b.readSlot(r.getRoot(), 0), 5, stray);
    EXPECT_EQ(recordError([&] { r.validate(); }), u"invalid record: unused toc field is non-zero");
}

// --- field access ------------------------------------------------------------------------------

TwRecordField syncedInt(TwRecord& r, int64_t v) {
    TwRecordField f = r.getOrAddField("n");
    f.setValue(TwValue(v), 0);
    f.setRevision(TwRevision{{3, 10}, {3, 10}});
    return f;
}

TEST(TwRecordField, EqualValueOnASynchronisedFieldIsNotRewritten) {
    TwRecord r;
    TwRecordField f = syncedInt(r, 5);
    const Bytes before = bytesOf(r);
    f.setValue(TwValue(5), TwRecordField::KEEP_FLAGS);
    EXPECT_EQ(bytesOf(r), before);
    EXPECT_EQ(f.revision(), (TwRevision{{3, 10}, {3, 10}}));
    EXPECT_FALSE(f.isLocallyChanged());

    f.setValue(TwValue(6), TwRecordField::KEEP_FLAGS);
    const Bytes after = bytesOf(r);
    ASSERT_GE(after.size(), before.size() + 4);
    EXPECT_EQ(Bytes(after.begin() + before.size(), after.begin() + before.size() + 4), (Bytes{0x03, 0x12, 0x00, 0x06}));
    EXPECT_EQ(f.revision(), (TwRevision{{3, 10}, {0, 10}}));
    EXPECT_TRUE(f.isLocallyChanged());

    // An equal value with new flags changes only the flags, and marks the change.
    TwRecord g;
    TwRecordField h = syncedInt(g, 5);
    h.setValue(TwValue(5), 0x01);
    EXPECT_EQ(h.flags(), 0x01);
    EXPECT_EQ(h.revision().current.volume, 0u);
    EXPECT_EQ(intOf(h), 5);
}

TEST(TwRecordField, FlagsAreMaskedAndMarkChanges) {
    const struct {
        uint8_t set;
        uint8_t stored;
        bool changed;
    } cases[] = {
        {0x80, 0x00, false}, {0x00, 0x00, false}, {0x02, 0x00, true}, {0xFF, 0x4D, true}, {0x05, 0x05, true},
    };
    for (const auto& c : cases) {
        TwRecord r;
        TwRecordField f = syncedInt(r, 1);
        f.setFlags(c.set);
        EXPECT_EQ(f.flags(), c.stored) << int(c.set);
        EXPECT_EQ(f.isLocallyChanged(), c.changed) << int(c.set);
    }
}

TEST(TwRecordField, RevisionsAndValueKinds) {
    TwRecord r;
    TwRecordField f = syncedInt(r, 1);
    f.setRevision(TwRevision());
    EXPECT_EQ(f.revision(), TwRevision());
    EXPECT_EQ(r.getBuffer()->readSlot(f.getOffset(), 2), 0u) << "an all-zero revision has no block";
    f.setRevision(TwRevision{{70000, 1}, {2, 300}});
    EXPECT_EQ(f.revision(), (TwRevision{{70000, 1}, {2, 300}}));

    TwRecordField sub = r.getOrAddField("sub");
    sub.makeRecord(4);
    EXPECT_EQ(sub.valueType(), TwValue::TYPE_RECORD);
    TwValue v(5);
    EXPECT_FALSE(sub.getValue(v));
    EXPECT_TRUE(v.isNull());

    TwRecord out;
    setInt(out, "junk", 1);
    EXPECT_FALSE(f.getRecord(out));
    EXPECT_EQ(out.fieldCount(), 0u) << "a failed sub-record read clears the output";

    TwRecordField bare = r.addField("bare", 0);
    EXPECT_EQ(bare.valueType(), TwValue::TYPE_NULL);
    EXPECT_EQ(recordError([&] { bare.valueOffset(); }), u"invalid data block");
    EXPECT_TRUE(bare.getValue(v));
    EXPECT_TRUE(v.isNull());

    TwRecordField invalid;
    EXPECT_EQ(recordError([&] { invalid.name(); }), u"invalid field object");
    EXPECT_EQ(recordError([&] { invalid.setValue(TwValue(1), 0); }), u"invalid field object");
    EXPECT_EQ(recordError([&] { invalid.flags(); }), u"invalid field object");
}

TEST(TwRecordField, SubRecordCopiesAndLiveViews) {
    TwRecord r;
    TwRecordField field = r.getOrAddField("sub");
    field.makeRecord(32);
    TwRecord live(TwRecord::noStorage);
    ASSERT_TRUE(field.openRecord(live));
    setInt(live, "x", 1);
    EXPECT_EQ(live.getStorage(), r.getStorage());

    TwRecord copy(TwRecord::noStorage);
    ASSERT_TRUE(r.findField("sub").getRecord(copy));
    setInt(copy, "y", 2);
    TwRecord check(TwRecord::noStorage);
    r.findField("sub").getRecord(check);
    EXPECT_EQ(names(check), (std::vector<std::string>{"x"})) << "a copy's writes stay in the copy";

    setInt(live, "z", 3);
    r.findField("sub").getRecord(check);
    EXPECT_EQ(names(check), (std::vector<std::string>{"x", "z"})) << "a live view writes into its parent";

    field.makeRecord(32);
    r.findField("sub").getRecord(check);
    EXPECT_EQ(check.fieldCount(), 2u) << "makeRecord keeps an existing sub-record";
    r.validate();
}

TEST(TwRecordField, SubRecordStoredAsBinaryReadsBack) {
    TwRecord inner;
    inner.setObjectType(TwObjectType(u"TwInner"));
    setInt(inner, "a", 1);
    setInt(inner, "b", 2);
    TwRecord r;
    TwRecordField f = r.getOrAddField("blob");
    f.setRecordAsBinary(inner, 0x01);
    EXPECT_EQ(f.valueType(), TwValue::TYPE_BINARY);
    EXPECT_EQ(f.flags(), 0x01);
    TwRecord back(TwRecord::noStorage);
    ASSERT_TRUE(f.getRecord(back));
    EXPECT_EQ(back.getObjectType(), TwObjectType(u"TwInner"));
    EXPECT_EQ(names(back), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(intOf(back.findField("b")), 2);

    // A binary value whose tree is hostile (a field whose value is its own root) is not a record.
    TwContigBuf tree;
    inner.copyTree(tree);
    const uint32_t toc = tree.readSlot(0, 0);
    tree.writeSlot(tree.readSlot(toc, 0), 1, 0);
    TwRecordField bad = r.getOrAddField("bad");
    bad.setValue(TwValue(tree.data(), tree.length()), 0);
    TwRecord target;
    setInt(target, "keep", 1);
    EXPECT_FALSE(bad.getRecord(target));
    EXPECT_EQ(target.fieldCount(), 0u);
}

class Pair : public TwObject {
public:
    int64_t first = 0;
    int64_t second = 0;
    void exchange(TwRecordExchange& ex) override {
        TwObject::exchange(ex);
        TwRecord& r = ex.getRecord();
        if (ex.isLoading()) {
            first = intOf(r.findField("first"));
            second = intOf(r.findField("second"));
        } else {
            r.getOrAddField("first").setValue(TwValue(first), TwRecordField::KEEP_FLAGS);
            r.getOrAddField("second").setValue(TwValue(second), TwRecordField::KEEP_FLAGS);
        }
    }
};

class PairFactory : public TwObjectFactory {
public:
    PairFactory() : TwObjectFactory(typeid(Pair), u"TestPair", u"TwObject") { TwObjectManager::instance().registerFactory(this); }
    std::unique_ptr<TwObject> create() const override { return std::make_unique<Pair>(); }
    std::unique_ptr<TwObjectFactory> clone() const override {
        return std::unique_ptr<TwObjectFactory>(new PairFactory(*this));
    }
    PairFactory(const PairFactory&) = default;
};
const PairFactory s_pairFactory;

TEST(TwRecordField, ObjectsAreSavedAsSubRecordsOrBlobs) {
    Pair p;
    p.first = 1;
    p.second = 2;
    TwRecord r;
    TwRecordField nestedField = r.getOrAddField("nested");
    nestedField.setObject(p, 0x08);
    EXPECT_EQ(nestedField.valueType(), TwValue::TYPE_RECORD);
    EXPECT_EQ(nestedField.flags(), 0x08);
    TwRecord sub(TwRecord::noStorage);
    nestedField.getRecord(sub);
    EXPECT_EQ(sub.getObjectType().getTypePathText(), u"TestPair");

    TwRecordField blob = r.getOrAddField("blob");
    blob.setObject(p, TwRecordField::BLOB);
    EXPECT_EQ(blob.valueType(), TwValue::TYPE_BINARY);
    EXPECT_EQ(blob.flags(), 0x00) << "the blob bit is not stored";

    for (const char* name : {"nested", "blob"}) {
        Pair back;
        EXPECT_TRUE(r.findField(name).loadObject(back));
        EXPECT_EQ(back.first, 1);
        EXPECT_EQ(back.second, 2);
    }
    Pair none;
    EXPECT_FALSE(r.getOrAddField("plain").loadObject(none));
}

TEST(TwRecordField, CopyCanClearEveryRevision) {
    TwRecord r;
    syncedInt(r, 1);
    TwRecordField sub = r.getOrAddField("sub");
    sub.makeRecord(32);
    sub.setRevision(TwRevision{{1, 1}, {1, 1}});
    TwRecord view(TwRecord::noStorage);
    sub.openRecord(view);
    setInt(view, "deep", 2);
    view.findField("deep").setRevision(TwRevision{{9, 9}, {9, 9}});

    TwRecord cleared(r, TwRecord::CLEAR_REVISIONS);
    EXPECT_NE(cleared.getBuffer(), r.getBuffer());
    EXPECT_EQ(cleared.findField("n").revision(), TwRevision());
    TwRecord deep(TwRecord::noStorage);
    cleared.findField("sub").getRecord(deep);
    EXPECT_EQ(deep.findField("deep").revision(), TwRevision());
    EXPECT_EQ(r.findField("n").revision(), (TwRevision{{3, 10}, {3, 10}})) << "the source keeps its revisions";
}

TEST(TwRecordField, DumpHidesBinaryValues) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwLogin"));
    const uint8_t secret[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    r.getOrAddField("hash").setValue(TwValue(secret, 4), 0);
    r.getOrAddField("user").setValue(TwValue(u"ann"), 0);
    r.findField("user").setRevision(TwRevision{{1, 2}, {3, 4}});
    TwRecordField sub = r.getOrAddField("sub");
    sub.makeRecord(32);
    std::ostringstream s;
    s << r;
    EXPECT_EQ(s.str(),
              "[record \n"
              "\totype='TwLogin'\n"
              "\thash='[value binary '<not shown>']''[ flags=0]'.0.0.0.0\n"
              "\tsub=[record \n"
              "\t\totype=''\n"
              "\t]'[ flags=0]'.0.0.0.0\n"
              "\tuser='[value string 'ann']''[ flags=0]'.1.2.3.4\n"
              "]");
    EXPECT_EQ(s.str().find("de"), std::string::npos);
    std::ostringstream n;
    n << static_cast<const TwRecord*>(nullptr);
    EXPECT_EQ(n.str(), "null");
}

// Password hashes and salts, web-link password hashes, developer access keys and
// authentication keys never reach a log line, at any depth; other fields still show.
TEST(TwRecordField, DumpHidesSecretFields) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwUser"));
    for (const char* name : {"password_hash", "password_salt", "wl_pwhash", "dki_pak", "authentication_key"})
        r.getOrAddField(name).setValue(TwValue(u"s3cr3t-value"), 0);
    TwRecordField sub = r.getOrAddField("nested");
    sub.makeRecord(8);
    TwRecord inner(TwRecord::noStorage);
    sub.openRecord(inner);
    inner.getOrAddField("password_hash").setValue(TwValue(u"s3cr3t-value"), 0);
    inner.getOrAddField("email").setValue(TwValue(u"ann@example.com"), 0);
    std::ostringstream s;
    s << r;
    const std::string text = s.str();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("\tpassword_hash='<not shown>''[ flags=0]'"), std::string::npos) << text;
    EXPECT_NE(text.find("\tdki_pak='<not shown>''[ flags=0]'"), std::string::npos) << text;
    EXPECT_NE(text.find("ann@example.com"), std::string::npos) << text;
}

}  // namespace
