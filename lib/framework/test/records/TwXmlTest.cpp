// The XML element wrapper and documents.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwConfigElement.h"
#include "TwException.h"
#include "TwXercesFileParser.h"
#include "TwXml.h"

namespace {

// A document parsed from text; the parser keeps the tree alive.
class Doc {
public:
    explicit Doc(const std::string& text) { m_parser.parseString(fromUtf8(text)); }
    TwXml root() const { return TwXml(m_parser.getDocument()->getDocumentElement()); }

private:
    TwXmlFileParser<TwConfigElement> m_parser;
};

template <class E>
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return toUtf8(e.getMessage());
    }
    return "(no exception)";
}

TEST(TwXml, TypedAttributes) {
    const Doc doc("<e lead=' 7' plus='+3' trail='12 ' empty='' big='99999999999' neg='-5' t='true' T='True'/>");
    const TwXml e = doc.root();
    EXPECT_EQ(e.getIntAttribute(u"lead", true, 0), 7);
    EXPECT_EQ(e.getIntAttribute(u"plus", true, 0), 3);
    EXPECT_EQ(e.getIntAttribute(u"neg", true, 0), -5);
    EXPECT_EQ(e.getIntAttribute(u"big", true, 0), INT32_MAX) << "clamped";
    EXPECT_EQ(e.getInt64Attribute(u"big", true, 0), 99999999999);
    EXPECT_TRUE(e.getBoolAttribute(u"t", true, false));
    const struct {
        std::function<void()> read;
        const char* message;
    } failures[] = {
        {[&] { e.getIntAttribute(u"trail", true, 0); }, "Integer value required: trail=\"12 \" (for context 'default')"},
        {[&] { e.getIntAttribute(u"empty", false, 1); }, "Integer value required: empty=\"\" (for context 'default')"},
        {[&] { e.getInt64Attribute(u"trail", true, 0); }, "Integer value required: trail=\"12 \" (for context 'default')"},
        {[&] { e.getBoolAttribute(u"T", true, false); }, "Boolean value required: T=\"True\" (for context 'default')"},
        {[&] { e.getAttribute(u"missing", true); }, "Required atrribute not found: missing (for context 'default')"},
        {[&] { e.getInt64Attribute(u"missing", true, 0); }, "Required atrribute not found: missing (for context 'default')"},
    };
    test::LogCapture log("framework.xml_parser", TW_LEVEL_ERROR);
    testing::internal::CaptureStdout();
    for (const auto& f : failures)
        EXPECT_EQ(thrown<TwInvalidConfigException>(f.read), f.message);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("TwXml.cpp:")) << "throws are logged first";

    testing::internal::CaptureStdout();
    EXPECT_EQ(e.getIntAttribute(u"missing", false, 42), 42);
    EXPECT_TRUE(e.getBoolAttribute(u"missing", false, true));
    EXPECT_EQ(e.getAttribute(u"missing", false, u"d"), u"d");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: could not find attribute string:missing in node: e\n"), std::string::npos)
        << "an optional attribute that is missing is reported too";
}

TEST(TwXml, TypedText) {
    EXPECT_EQ(Doc("<e> 12x</e>").root().getTextInt64(), 12) << "the rest of the text is ignored";
    EXPECT_EQ(Doc("<e>18446744073709551615</e>").root().getTextUInt64(), UINT64_MAX);
    EXPECT_FALSE(Doc("<e>false</e>").root().getTextBool());
    EXPECT_EQ(Doc("<e>a<b>c</b></e>").root().getText(), u"ac");
    EXPECT_EQ(thrown<TwInvalidConfigException>([] { Doc("<e>True</e>").root().getTextBool(); }),
              "Boolean value required but CDATA =\"True\" (for context 'default')");
    EXPECT_EQ(thrown<TwInvalidConfigException>([] { Doc("<e></e>").root().getTextInt64(); }),
              "Integer value expected but CDATA =\" \" (for context 'default')");
    EXPECT_EQ(thrown<TwInvalidConfigException>([] { Doc("<e>-</e>").root().getTextUInt64(); }),
              "Unsigned integer value expected but CDATA =\" -\" (for context 'default')");
}

TEST(TwXml, ChildLookupsTakeDirectChildrenOnly) {
    const Doc doc("<r><f n='1'><f n='deep'/></f><g/><f n='2'/><f/></r>");
    const TwXml r = doc.root();
    TwXml::List children;
    children.push_back(nullptr);
    r.getChildren(children, u"f", false);
    ASSERT_EQ(children.size(), 4u) << "appended to what the list held";
    EXPECT_EQ(children[2]->getAttribute(u"n", true), u"2");
    EXPECT_EQ(r.getChild(u"g", true)->getTagName(), u"g");
    EXPECT_EQ(r.getChild(u"none", false), nullptr);
    EXPECT_EQ(r.findChild(u"f", u"n", u"2")->getAttribute(u"n", true), u"2");
    EXPECT_EQ(r.findChild(u"f", u"n", u"deep"), nullptr);
    EXPECT_EQ(r.findChild(u"f", u"n", u""), nullptr) << "an element without the attribute does not match";

    test::LogCapture log("framework.xml_parser", TW_LEVEL_ERROR);
    EXPECT_EQ(thrown<TwConfigElementException>([&] { r.getChild(u"none", true); }), "Required element not found: none");
    EXPECT_EQ(thrown<TwConfigElementException>([&] { r.findChild(u"none", u"n", u"1"); }),
              "Required element not found: none");
}

TEST(TwXmlDocument, ParsesFilesAndRefusesBrokenOnes) {
    ScratchDir dir;
    dir.write("good.xml", "<tw_conf><a x='1'/></tw_conf>");
    dir.write("bad.xml", "<tw_conf><a></tw_conf>");
    const TwXmlDocument doc(dir.tw("good.xml"));
    EXPECT_EQ(doc.getRoot().getTagName(), u"tw_conf");
    EXPECT_EQ(doc.getRoot().getChild(u"a", true)->getIntAttribute(u"x", true, 0), 1);

    test::LogCapture log("framework", TW_LEVEL_ERROR);
    for (const char* name : {"bad.xml", "missing.xml"}) {
        EXPECT_EQ(thrown<TwInvalidConfigException>([&] { TwXmlDocument broken(dir.tw(name)); }),
                  "parse file input failed:  (for context 'default')")
            << name;
    }
}

TEST(TwXml, Escape) {
    EXPECT_EQ(xmlEscape(u"a&b<c>d'e\"f\u00e9\x01"), u"a&amp;b&lt;c&gt;d&apos;e&quot;f\u00e9\x01");
    EXPECT_EQ(xmlEscape(xmlEscape(u"&")), u"&amp;amp;");
    EXPECT_EQ(xmlEscape(u""), u"");
}

}  // namespace
