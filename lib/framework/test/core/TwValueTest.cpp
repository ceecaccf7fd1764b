#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "TwContigBuf.h"
#include "TwException.h"
#include "TwPath.h"
#include "TwValue.h"
#include "TwXml.h"

namespace {

uint32_t payloadLength(const TwValue& v) {
    TwByteSpan span;
    v.getBinary(span);
    return span.length;
}

std::string printed(const TwValue& v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

TEST(TwValue, IntegersTakeTheNarrowestWidth) {
    const struct {
        TwValue value;
        uint32_t width;
    } cases[] = {
        {TwValue(int64_t(0)), 0}, {TwValue(255u), 1},          {TwValue(256u), 2},
        {TwValue(65536u), 4},     {TwValue(uint64_t(4294967296ull)), 8}, {TwValue(-1), 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(payloadLength(c.value), c.width) << printed(c.value);

    int64_t i = 7;
    EXPECT_TRUE(TwValue(-1).getInt64(i));
    EXPECT_EQ(i, -1);
    int8_t narrow = 1;
    EXPECT_TRUE(TwValue(int64_t(0)).getInt8(narrow));
    EXPECT_EQ(narrow, 0);
    EXPECT_TRUE(TwValue(300).getInt8(narrow));
    EXPECT_EQ(narrow, 44) << "the low byte, no range check";
    EXPECT_TRUE(TwValue(int8_t(5)) == TwValue(int64_t(5)));
}

TEST(TwValue, GettersDemandTheirOwnTypeAndClearOnFailure) {
    TwValue u(uint32_t(5));
    EXPECT_EQ(u.getType(), TwValue::TYPE_UINT);
    int64_t i = 9;
    EXPECT_FALSE(u.getInt64(i)) << "a uint is never read as an int";
    EXPECT_EQ(i, 0);
    uint64_t x = 9;
    EXPECT_FALSE(TwValue(5).getUInt64(x));
    EXPECT_EQ(x, 0u);
    TwString text = u"junk";
    EXPECT_FALSE(TwValue(true).getString(text));
    EXPECT_TRUE(text.empty());
    TwPath path(u"/junk");
    EXPECT_FALSE(TwValue(u"/a").getPath(path));
    EXPECT_TRUE(path.isEmpty());
    bool b = true;
    EXPECT_FALSE(TwValue().getBool(b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(TwValue().isNull());

    TwByteSpan span;
    EXPECT_TRUE(TwValue("ab").getBinary(span));
    EXPECT_EQ(span.length, 3u) << "a string's payload includes its zero byte";
    EXPECT_TRUE(TwValue().getBinary(span));
    EXPECT_EQ(span.length, 0u);
}

TEST(TwValue, TextsAndPathsRoundTrip) {
    TwString wide;
    EXPECT_TRUE(TwValue(u"h\u00e9\U0001F600").getString(wide));
    EXPECT_EQ(wide, u"h\u00e9\U0001F600");
    std::string narrow;
    EXPECT_TRUE(TwValue(std::string("caf\xc3\xa9")).getString(narrow));
    EXPECT_EQ(narrow, "caf\xc3\xa9");
    TwPath p;
    EXPECT_TRUE(TwValue(TwPath(u"/a//b/")).getPath(p));
    EXPECT_EQ(p.getText(), u"/a/b");
    uint8_t raw[3] = {0, 1, 255};
    TwByteSpan span;
    TwValue blob(raw, 3);
    blob.getBinary(span);
    EXPECT_EQ(span, TwByteSpan(raw, 3));
}

TEST(TwValue, ComparisonOnlyAppliesWithinOneType) {
    TwValue s(u"/a"), p(TwPath(u"/a"));
    EXPECT_FALSE(s == p);
    EXPECT_FALSE(s != p) << "values of different types are neither equal nor unequal";
    bool applied = true;
    EXPECT_FALSE(s.lessThan(p, &applied));
    EXPECT_FALSE(applied);
    EXPECT_TRUE(TwValue() == TwValue());
    EXPECT_FALSE(TwValue() <= TwValue());
    EXPECT_FALSE(TwValue() >= TwValue());

    EXPECT_TRUE(TwValue(-5) < TwValue(3));
    EXPECT_TRUE(TwValue(3u) < TwValue(uint64_t(1) << 63));
    EXPECT_TRUE(TwValue(false) < TwValue(true));
    EXPECT_TRUE(TwValue(u"ab") < TwValue(u"abc"));
    EXPECT_TRUE(TwValue(TwPath(u"/a")) < TwValue(TwPath(u"/a/b")));
    uint8_t lo[1] = {0x7F}, hi[1] = {0x80};
    EXPECT_TRUE(TwValue(lo, 1) < TwValue(hi, 1)) << "bytes compare unsigned";
    EXPECT_TRUE(TwValue(3) <= TwValue(3));
    EXPECT_TRUE(TwValue(3) >= TwValue(3));
    EXPECT_TRUE(TwValue(4) > TwValue(3));
}

TEST(TwValue, CopiesShareAndResettingReusesAnUnsharedBuffer) {
    TwValue a(5);
    TwValue copy(a);
    EXPECT_EQ(copy.getBuffer(), a.getBuffer());
    a.setString(u"other");
    int64_t n = 0;
    EXPECT_TRUE(copy.getInt64(n));
    EXPECT_EQ(n, 5) << "a copy keeps its value when the original is set again";
    EXPECT_NE(copy.getBuffer(), a.getBuffer());

    const TwContigBuf* own = a.getBuffer().get();
    a.setInt(77);
    EXPECT_EQ(a.getBuffer().get(), own) << "the only owner reuses its buffer";

    TwValue detached(a);
    detached.detach();
    EXPECT_NE(detached.getBuffer(), a.getBuffer());
    EXPECT_EQ(detached.getBuffer()->capacity(), detached.getBuffer()->length());
    EXPECT_TRUE(detached == a);
    const TwContigBuf* exact = detached.getBuffer().get();
    detached.detach();
    EXPECT_EQ(detached.getBuffer().get(), exact) << "an exact, unshared buffer stays";
}

TEST(TwValue, WriteToAppendsTheWholeBlock) {
    TwContigBuf target;
    target.appendU8(0xEE);
    const uint32_t at = TwValue(6).writeTo(target);
    EXPECT_EQ(at, 1u);
    EXPECT_EQ(std::vector<uint8_t>(target.data() + 1, target.data() + target.length()),
              (std::vector<uint8_t>{0x03, 0x12, 0x00, 0x06}));
    const uint32_t nullAt = TwValue().writeTo(target);
    EXPECT_EQ(target.length() - nullAt, 3u);
}

TEST(TwValue, PrintedForms) {
    uint8_t raw[2] = {0x0A, 0xFF};
    const struct {
        TwValue value;
        const char* text;
    } cases[] = {
        {TwValue(), "[value null]"},
        {TwValue(-3), "[value int -3]"},
        {TwValue(3u), "[value uint 3]"},
        {TwValue(true), "[value bool 1]"},
        {TwValue(u"x"), "[value string 'x']"},
        {TwValue(TwPath(u"/p")), "[value path '/p']"},
        {TwValue(raw, 2), "[value binary 'cb=2,data=[aff]']"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printed(c.value), c.text);
    EXPECT_EQ(TwValue(3).toString(), u"[value int 3]");
    std::ostringstream s;
    s << static_cast<const TwValue*>(nullptr);
    EXPECT_EQ(s.str(), "null");
}

// Parses a document held in memory; the test keeps the parser (and so the tree) alive.
class XmlDoc {
public:
    explicit XmlDoc(const std::string& text) {
        xercesc::XMLPlatformUtils::Initialize();
        m_parser = std::make_unique<xercesc::XercesDOMParser>();
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "test");
        m_parser->parse(source);
    }
    const xercesc::DOMElement* root() const { return m_parser->getDocument()->getDocumentElement(); }

private:
    std::unique_ptr<xercesc::XercesDOMParser> m_parser;
};

TEST(TwValue, XmlFormRoundTrips) {
    std::ostringstream s;
    TwValue(true).toXml(s, 2);
    EXPECT_EQ(s.str(), "\t\t<value type=\"3\">true</value>\n");
    EXPECT_EQ(TwValue(u"a<&>'\"").toXmlString(), "<value type=\"4\">a&lt;&amp;&gt;&apos;&quot;</value>\n");
    EXPECT_EQ(TwValue().toXmlString(), "<value type=\"0\"></value>\n");

    std::vector<uint8_t> blob(100);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<uint8_t>(i * 7);
    const TwValue values[] = {TwValue(-42), TwValue(uint64_t(18446744073709551615ull)), TwValue(false),
                              TwValue(u"t\u00e9xt & more"), TwValue(TwPath(u"/tw/1/x")),
                              TwValue(blob.data(), static_cast<uint32_t>(blob.size()))};
    for (const TwValue& v : values) {
        const std::string xml = v.toXmlString();
        if (v.getType() == TwValue::TYPE_BINARY) {
            // Base64 in lines of at most 72 characters.
            EXPECT_NE(xml.find("\n"), std::string::npos);
            EXPECT_LE(xml.find('\n') - xml.find('>') - 1, 72u);
        }
        XmlDoc doc(xml);
        TwValue back(99);
        back.fromXml(TwXml(doc.root()));
        EXPECT_TRUE(back == v) << xml;
    }
    XmlDoc unknown("<value type=\"12\">x</value>");
    TwValue v(5);
    v.fromXml(TwXml(unknown.root()));
    EXPECT_TRUE(v.isNull());
}

TEST(TwValue, XmlReadErrors) {
    const struct {
        const char* xml;
        const char* message;
    } cases[] = {
        {"<value>1</value>", "Required atrribute not found: type"},
        {"<value type=\"1 \">1</value>", "Integer value required: type=\"1 \""},
        {"<value type=\"1\">x1</value>", "Integer value expected but CDATA =\" x1\""},
        {"<value type=\"2\"></value>", "Unsigned integer value expected but CDATA =\" \""},
        {"<value type=\"3\">True</value>", "Boolean value required but CDATA =\"True\""},
    };
    for (const auto& c : cases) {
        XmlDoc doc(c.xml);
        TwValue v;
        try {
            v.fromXml(TwXml(doc.root()));
            ADD_FAILURE() << c.xml;
        } catch (const TwInvalidConfigException& e) {
            EXPECT_EQ(toUtf8(e.getMessage()), std::string(c.message) + " (for context 'default')");
            EXPECT_EQ(e.getContext(), u"default");
        }
    }
    XmlDoc trailing("<value type=\"1\"> 12x</value>");
    TwValue v;
    v.fromXml(TwXml(trailing.root()));
    int64_t n = 0;
    EXPECT_TRUE(v.getInt64(n));
    EXPECT_EQ(n, 12) << "characters after the number are ignored";
}

TEST(TwValue, XmlEscapeEscapesAmpersandsAgain) {
    EXPECT_EQ(xmlEscape(u"&<>'\""), u"&amp;&lt;&gt;&apos;&quot;");
    EXPECT_EQ(xmlEscape(u"&amp;"), u"&amp;amp;");
    EXPECT_EQ(xmlEscape(u""), u"");
}

}  // namespace
