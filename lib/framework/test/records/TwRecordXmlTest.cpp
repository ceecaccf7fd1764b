// The text dump and the XML form of records.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <xercesc/dom/DOMDocument.hpp>

#include "TestSupport.h"
#include "TwConfigElement.h"
#include "TwException.h"
#include "TwPath.h"
#include "TwRecord.h"
#include "TwValue.h"
#include "TwXercesFileParser.h"
#include "TwXml.h"

namespace {

std::string dump(const TwRecord& r) {
    std::ostringstream s;
    s << r;
    return s.str();
}

std::string xml(const TwRecord& r, int depth = 0) {
    std::ostringstream s;
    r.dumpXml(s, depth);
    return s.str();
}

class Doc {
public:
    explicit Doc(const std::string& text) { m_parser.parseString(fromUtf8(text)); }
    TwXml root() const { return TwXml(m_parser.getDocument()->getDocumentElement()); }

private:
    TwXmlFileParser<TwConfigElement> m_parser;
};

TwRecord sample() {
    TwRecord inner;
    inner.setObjectType(TwObjectType(u"Inner.Base"));
    inner.set("deep", TwString(u"a<b"), 0x08);
    inner.findField("deep").setRevision({{1, 2}, {3, 4}});
    TwRecord r;
    r.setObjectType(TwObjectType(u"Outer"));
    r.set("i", int32_t(-7), 0);
    r.set("u", uint64_t(1) << 40, 0x01);
    r.set("b", true, 0);
    r.set("p", TwPath(u"/tw/1/x"), 0);
    const uint8_t raw[3] = {0, 0xff, 7};
    r.set("bin", TwValue(raw, 3), 0);
    r.getOrAddField("nul", nullptr, true);
    r.set("sub", inner, 0x04);
    r.findField("i").setRevision({{4000000000u, 2147483648u}, {4294967295u, 1}});
    return r;
}

TEST(TwRecordText, DumpForms) {
    TwRecord empty;
    EXPECT_EQ(dump(empty), "[record \n\totype=''\n]");
    TwRecord inner;
    inner.set("x", int32_t(1), 0);
    TwRecord r;
    r.setObjectType(TwObjectType(u"A.B"));
    r.set("n", inner, 0x01);
    r.findField("n").setRevision({{1, 2}, {3, 4}});
    EXPECT_EQ(dump(r),
              "[record \n"
              "\totype='A.B'\n"
              "\tn=[record \n"
              "\t\totype=''\n"
              "\t\tx='[value int 1]''[ flags=0]'.0.0.0.0\n"
              "\t]'[ flags=1]'.1.2.3.4\n"
              "]");
}

// True when the bytes are UTF-8 as the standard has it (no surrogate halves, shortest forms).
bool isStandardUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (!n || i + n > s.size())
            return false;
        uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// A field name that is not valid UTF-8 (stray bytes, a lone surrogate half) or that holds
// control characters is written escaped, "\xNN" per byte, in the text dump, the XML form and
// the conflict trace; valid names are written as they are.
TEST(TwRecordText, FieldNamesWithInvalidUtf8AreWrittenEscaped) {
    TwRecord r;
    r.set("ok\xc3\xa9", int32_t(1), 0);
    r.set("bad\xff\xfe", int32_t(2), 0);
    r.set("half\xed\xa0\x80", int32_t(3), 0);
    r.set("line\nbreak", int32_t(4), 0);
    const std::string d = dump(r);
    EXPECT_NE(d.find("\tok\xc3\xa9='[value int 1]'"), std::string::npos) << d;
    EXPECT_NE(d.find("\tbad\\xff\\xfe='[value int 2]'"), std::string::npos) << d;
    EXPECT_NE(d.find("\thalf\\xed\\xa0\\x80='[value int 3]'"), std::string::npos) << d;
    EXPECT_NE(d.find("\tline\\x0abreak='[value int 4]'"), std::string::npos) << d;
    EXPECT_TRUE(isStandardUtf8(d)) << d;

    const std::string x = xml(r);
    EXPECT_NE(x.find("name=\"bad\\xff\\xfe\""), std::string::npos) << x;
    EXPECT_NE(x.find("name=\"half\\xed\\xa0\\x80\""), std::string::npos) << x;
    EXPECT_NE(x.find("name=\"ok\xc3\xa9\""), std::string::npos) << x;
    EXPECT_TRUE(isStandardUtf8(x)) << x;

    test::LogCapture log("framework.record.conflicts", TW_LEVEL_DEBUG3);
    TwRecord to;
    TwRecord::resolveConflicts(r, to, 1, 9);
    EXPECT_TRUE(log.contains("bad\\xff\\xfe: accepted because")) << log.lines().size();
    for (const std::string& line : log.lines())
        EXPECT_TRUE(isStandardUtf8(line)) << line;
}

TEST(TwRecordXml, WritesElementsWithEveryRevisionAttribute) {
    TwRecord inner;
    inner.setObjectType(TwObjectType(u"In"));
    inner.set("v", TwString(u"x&y"), 0);
    TwRecord r;
    r.setObjectType(TwObjectType(u"Out"));
    r.set("a\"b", inner, 0x08);
    r.findField("a\"b").setRevision({{1, 2}, {3, 4}});
    EXPECT_EQ(xml(r, 1),
              "\t<record otype=\"Out\">\n"
              "\t\t<field name=\"a&quot;b\" type=\"5\" flags=\"8\" master_volume=\"1\" master_number=\"2\" "
              "current_volume=\"3\" current_number=\"4\">\n"
              "\t\t\t<record otype=\"In\">\n"
              "\t\t\t\t<field name=\"v\" type=\"4\" flags=\"0\" master_volume=\"0\" master_number=\"0\" "
              "current_volume=\"0\" current_number=\"0\">\n"
              "\t\t\t\t\t<value type=\"4\">x&amp;y</value>\n"
              "\t\t\t\t</field>\n"
              "\t\t\t</record>\n"
              "\t\t</field>\n"
              "\t</record>\n");
}

TEST(TwRecordXml, ReadsBackWhatItWrites) {
    const TwRecord r = sample();
    const Doc doc(xml(r));
    TwRecord back;
    back.set("stale", int32_t(1), 0);
    back.setObjectType(TwObjectType(u"Outer"));
    back.fromXml(doc.root());
    EXPECT_TRUE(back.isEqual(r)) << dump(back);
    EXPECT_EQ(back.getObjectType().getTypePathText(), u"Outer");
    EXPECT_EQ(xml(back), xml(r)) << "names, values, flags, types and revisions";
    EXPECT_EQ(back.findField("i").revision(), (TwRevision{{4000000000u, 2147483648u}, {4294967295u, 1}}))
        << "revision numbers above 2^31 are read whole";

    TwRecord fresh(TwRecord::noStorage);
    fresh.fromXml(doc.root());
    EXPECT_TRUE(fresh.isEqual(r));
}

TEST(TwRecordXml, ReaderErrors) {
    const std::string field = "<field name='f' type='1' flags='0'";
    const struct {
        std::string xml;
        std::string message;
    } cases[] = {
        {"<record otype='T'>" + field + " master_volume='1' master_number='2'><value type='1'>1</value></field></record>",
         "field error - field must have all of or none of master_volume, master_number, current_volume, current_number specified "},
        {"<record otype='T'><field name='f' type='5' flags='0'><record otype='A'/><record otype='B'/>text</field></record>",
         "field error - record type field must contain exactly one record tag field name is f data is \"text\" "},
        {"<record otype='T'>" + field + "><value type='1'>1</value><value type='1'>2</value></field></record>",
         "record error - value type field must contain exactly one value tag field name is f data is \"12\" "},
        {"<record otype='T'>" + field + "><value type='4'>abc</value></field></record>",
         "record error - value type is not consistent with field type. field type is 1 value type is 4 data is \"abc\" "},
        {"<record otype='T'>" + field + " master_volume='4294967296' master_number='0' current_volume='0' current_number='0'><value type='1'>1</value></field></record>",
         "field error - revision number out of range: master_volume=\"4294967296\" "},
        {"<record otype='T'>" + field + " master_volume='-1' master_number='0' current_volume='0' current_number='0'><value type='1'>1</value></field></record>",
         "field error - revision number out of range: master_volume=\"-1\" "},
        {"<record>" + field + "><value type='1'>5</value></field></record>", "tried to set object type to empty"},
        {"<record otype=''/>", "tried to set object type to empty"},
    };
    test::LogCapture log("framework.record", TW_LEVEL_ERROR);
    testing::internal::CaptureStdout();  // the reader reports a missing optional otype there
    for (const auto& c : cases) {
        const Doc doc(c.xml);
        TwRecord r;
        try {
            r.fromXml(doc.root());
            ADD_FAILURE() << c.xml;
        } catch (const TwRecordException& e) {
            EXPECT_EQ(toUtf8(e.getMessage()), c.message) << c.xml;
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("TwRecordXml.cpp:")) << "logged before the throw";

    // The type is set last: the fields are stored by then.
    const Doc untyped("<record><field name='f' type='1' flags='0'><value type='1'>5</value></field></record>");
    TwRecord r;
    testing::internal::CaptureStdout();
    EXPECT_THROW(r.fromXml(untyped.root()), TwRecordException);
    testing::internal::GetCapturedStdout();
    int32_t f = 0;
    EXPECT_EQ(r.get("f", f), 0);
    EXPECT_EQ(f, 5);

    const Doc noName("<record otype='T'><field type='1' flags='0'><value type='1'>5</value></field></record>");
    testing::internal::CaptureStdout();
    EXPECT_THROW(r.fromXml(noName.root()), TwInvalidConfigException) << "attribute errors are those of the element reader";
    testing::internal::GetCapturedStdout();
}

}  // namespace
