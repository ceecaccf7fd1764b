#include <gtest/gtest.h>

#include <chrono>

#include <xercesc/dom/DOMElement.hpp>

#include "TwConfig.h"
#include "TwConfigElement.h"
#include "TwConfigTestSupport.h"
#include "TwXercesFileParser.h"

namespace {

using Parser = TwXmlFileParser<TwConfigElement>;

// Parses the text or fails the test.
TwConfigElement* parsed(Parser& parser, const TwString& xml) {
    TwConfigElement* root = parser.parseString(xml);
    EXPECT_NE(parser.getDocument(), nullptr) << toUtf8(xml);
    return root;
}

// The message part of an element exception: the text between "<file> (" and the final ")".
TwString elementText(const TwConfigElementException& e) {
    const TwString& m = e.getMessage();
    EXPECT_EQ(m.rfind(u"TwConfigElementException: ", 0), 0u) << toUtf8(m);
    const TwString prefix = u"TwConfigElementException: " + TwConfigManager::instance().getCurrentFile() + u" (";
    EXPECT_EQ(m.rfind(prefix, 0), 0u) << toUtf8(m);
    if (m.size() < prefix.size() + 1)
        return m;
    return m.substr(prefix.size(), m.size() - prefix.size() - 1);
}

TEST(TwConfigElement, AttributeReads) {
    Parser p;
    TwConfigElement* root = parsed(p, u"<a empty='' v='x' ref='${NoSuchProperty}'/>");
    TwString out;
    EXPECT_EQ(root->getAttribute(out, u"v"), u"x");
    EXPECT_EQ(root->getAttribute(out, u"empty", false, u"dflt"), u"") << "present but empty is not the default";
    EXPECT_EQ(root->getAttribute(out, u"absent", false, u"${x}"), u"${x}") << "defaults are not substituted";
    EXPECT_EQ(root->getAttribute(out, u"absent"), u"");
    EXPECT_EQ(root->getAttribute(out, u"ref"), u"${NoSuchProperty}");

    for (const char16_t* name : {u"empty", u"absent"}) {
        try {
            root->getAttribute(out, name, true);
            ADD_FAILURE() << "required " << toUtf8(name);
        } catch (const TwConfigElementException& e) {
            EXPECT_EQ(elementText(e), TwString(u"element: a, required attribute not found: ") + name);
        }
    }
}

TEST(TwConfigElement, SubstitutedValueIsWrittenBack) {
    TwConfigManager::instance().loadPropertiesString(u"ElementTestDir=/srv/one");
    Parser p;
    TwConfigElement* root = parsed(p, u"<a f='${ElementTestDir}/tw1.log' g='${ElementTestDir}:${ElementTestDir}'/>");
    TwString out;
    EXPECT_EQ(root->getAttribute(out, u"f"), u"/srv/one/tw1.log");
    EXPECT_EQ(TwString(root->getNode()->getAttribute(u"f")), u"/srv/one/tw1.log");
    EXPECT_EQ(root->getAttribute(out, u"g"), u"/srv/one:/srv/one");
    TwConfigManager::instance().loadPropertiesString(u"ElementTestDir=/srv/two");
    EXPECT_EQ(root->getAttribute(out, u"f"), u"/srv/one/tw1.log");
}

TEST(TwConfigElement, IntegerAttributes) {
    Parser p;
    TwConfigElement* root = parsed(p, u"<a sp=' 42' neg='-7' plus='+5' min='-2147483648' max='2147483647'"
                                      u" trail='42 ' junk='4x' hex='0x10' big='2147483648' sign='-' empty=''/>");
    const std::pair<const char16_t*, int32_t> good[] = {
        {u"sp", 42}, {u"neg", -7}, {u"plus", 5}, {u"min", INT32_MIN}, {u"max", INT32_MAX}, {u"empty", 9}, {u"absent", 9}};
    for (auto& g : good)
        EXPECT_EQ(root->getInt(g.first, false, 9), g.second) << toUtf8(g.first);
    for (const char16_t* name : {u"trail", u"junk", u"hex", u"big", u"sign"}) {
        try {
            root->getInt(name, false, 0);
            ADD_FAILURE() << toUtf8(name);
        } catch (const TwConfigElementException& e) {
            TwString text;
            root->getAttribute(text, name);
            EXPECT_EQ(elementText(e), TwString(u"Invalid ") + name + u" value " + text + u"\n");
        }
    }
    EXPECT_THROW(root->getInt(u"absent", true, 0), TwConfigElementException);
}

TEST(TwConfigElement, BooleanAttributes) {
    Parser p;
    TwConfigElement* root = parsed(p, u"<a t='true' f='false' c='True' one='1' yes='yes'/>");
    EXPECT_TRUE(root->getBool(u"t"));
    EXPECT_FALSE(root->getBool(u"f", false, true));
    EXPECT_TRUE(root->getBool(u"absent", false, true));
    for (const char16_t* name : {u"c", u"one", u"yes"}) {
        try {
            root->getBool(name);
            ADD_FAILURE() << toUtf8(name);
        } catch (const TwConfigElementException& e) {
            TwString text;
            root->getAttribute(text, name);
            EXPECT_EQ(elementText(e), TwString(u"Boolean value required: ") + name + u"=\"" + text + u"\"");
        }
    }
}

TEST(TwConfigElement, ChildPaths) {
    Parser p;
    TwConfigElement* root = parsed(p, u"<r><appender n='1'/><x/><appender n='2'/><appender n='3'/>"
                                      u"<pods><pod n='a'/><pod n='b'/></pods><pods><pod n='c'/></pods></r>");
    TwConfigElementList list;
    TwString n;
    root->getChildren(list, u"appender");
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(list[i]->getAttribute(n, u"n"), fromUtf8(std::to_string(i + 1)));

    for (const char16_t* path : {u"pods/pod", u"/pods//pod"}) {
        root->getChildren(list, path);
        ASSERT_EQ(list.size(), 2u) << toUtf8(path);
        EXPECT_EQ(list[1]->getAttribute(n, u"n"), u"b");
    }

    root->getChildren(list, u"nopods/pod");
    EXPECT_TRUE(list.empty());
    try {
        root->getChildren(list, u"nopods/pod", true);
        ADD_FAILURE();
    } catch (const TwConfigElementException& e) {
        EXPECT_EQ(elementText(e), u"Error, required element not found:nopods/pod");
    }

    TwConfigElementPtr child;
    TwConfigElementPtr& result = root->getChild(child, u"x");
    EXPECT_EQ(&result, &child);
    ASSERT_TRUE(child);
    TwConfigElementPtr again;
    root->getChild(again, u"x");
    EXPECT_NE(child.get(), again.get());
    EXPECT_EQ(child->getNode(), again->getNode());
    EXPECT_FALSE(root->getChild(child, u"missing"));
    EXPECT_THROW(root->getChild(child, u"missing", true), TwConfigElementException);

    root->getChildWithAttribute(child, u"pods/pod", u"n", u"b");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->getAttribute(n, u"n"), u"b");
    EXPECT_FALSE(root->getChildWithAttribute(child, u"appender", u"n", u"9"));
    // The lookup itself is optional, but a path without children is an error.
    EXPECT_THROW(root->getChildWithAttribute(child, u"missing", u"n", u"1"), TwConfigElementException);
}

TEST(TwConfigElement, TextAndTreeEdits) {
    Parser p;
    TwConfigElement* root = parsed(p, u"<r>one<b>two</b><c/></r>");
    EXPECT_EQ(root->getText(), u"onetwo");
    TwConfigElementPtr b, c;
    root->getChild(b, u"b");
    root->getChild(c, u"c");
    c->appendChild(b.get());
    c->setAttribute(u"k", u"v");
    TwConfigElement copy(c.get());
    TwConfigElementPtr moved;
    EXPECT_TRUE(copy.getChild(moved, u"b"));
    TwString v;
    EXPECT_EQ(copy.getAttribute(v, u"k"), u"v");
    EXPECT_EQ(root->getText(), u"onetwo") << "the text is cached";
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(TwXmlFileParser, ParseErrorsAreLoggedNotThrown) {
    twtest::TempDir dir;
    twtest::LogCapture log("framework.file_parser", TW_LEVEL_UNDEFINED);
    const std::string bad = twtest::writeIn(dir, "bad.xml", "<a><b></a>");
    struct Case {
        bool file;
        std::string source;
    } cases[] = {{true, dir.file("missing.xml")}, {true, bad}, {false, "<a><b></a>"}, {false, ""}};
    for (const auto& c : cases) {
        const size_t before = log.lines().size();
        Parser p;
        TwConfigElement* root = c.file ? p.parse(fromUtf8(c.source)) : p.parseString(fromUtf8(c.source));
        EXPECT_EQ(p.getDocument(), nullptr) << c.source;
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->getNode(), nullptr);
        const std::string name = c.file ? c.source : "Config String";
        ASSERT_EQ(log.lines().size(), before + 1);
        EXPECT_EQ(log.lines().back().find("Xerces sax exception parsing:" + name + " : ") != std::string::npos, true)
            << log.lines().back();
        // The failure stays readable for callers that report it again.
        EXPECT_EQ(p.getError(), TwXmlParseError::SAX);
        EXPECT_FALSE(p.getErrorMessage().empty());
        EXPECT_NE(log.lines().back().find(" : " + p.getErrorMessage()), std::string::npos);
        p.parseString(u"<a/>");
        EXPECT_EQ(p.getError(), TwXmlParseError::NONE);
        EXPECT_TRUE(p.getErrorMessage().empty());
    }
    EXPECT_EQ(log.lines().size(), 4u);
    EXPECT_NE(twtest::joined(log).find("TwXercesFileParser.cpp:"), std::string::npos) << "source-location prefix";
}

TEST(TwXmlFileParser, DocumentsThatParse) {
    twtest::TempDir dir;
    // Non-ASCII text, a missing DTD, an undeclared namespace prefix: all parse.
    const std::string file = twtest::writeIn(dir, "ok.xml",
                                       "<?xml version='1.0' encoding='UTF-8'?>\n<!DOCTYPE r SYSTEM 'missing.dtd'>"
                                       "<r v='caf\xC3\xA9'><ns:e ns:a='1'/></r>");
    Parser p;
    TwConfigElement* root = p.parse(fromUtf8(file));
    ASSERT_NE(p.getDocument(), nullptr);
    EXPECT_EQ(p.getFileName(), fromUtf8(file));
    TwString v;
    EXPECT_EQ(root->getAttribute(v, u"v"), u"caf\u00e9");
    TwConfigElementPtr e;
    ASSERT_TRUE(root->getChild(e, u"ns:e"));
    EXPECT_EQ(e->getAttribute(v, u"ns:a"), u"1");

    Parser q;
    root = q.parseString(u"<r v='\u00fc\u20ac'/>");
    EXPECT_EQ(root->getAttribute(v, u"v"), u"\u00fc\u20ac");
}

TEST(TwXmlFileParser, NeverLoadsExternalEntities) {
    twtest::TempDir dir;
    const std::string secret = twtest::writeIn(dir, "secret.txt", "SECRET");
    const std::string xml = "<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + secret + "'>]><r>&x;</r>";
    twtest::LogCapture log("framework.file_parser", TW_LEVEL_UNDEFINED);
    for (int asFile = 0; asFile < 2; ++asFile) {
        Parser p;
        TwConfigElement* root = asFile ? p.parse(fromUtf8(twtest::writeIn(dir, "e.xml", xml))) : p.parseString(fromUtf8(xml));
        EXPECT_EQ(toUtf8(root->getText()).find("SECRET"), std::string::npos);
    }
}

TEST(TwXmlFileParser, EntityExpansionIsBounded) {
    std::string xml = "<!DOCTYPE r [<!ENTITY a0 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'>";
    for (int i = 1; i < 10; ++i) {
        xml += "<!ENTITY a" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            xml += "&a" + std::to_string(i - 1) + ";";
        xml += "'>";
    }
    xml += "]><r>&a9;</r>";
    twtest::LogCapture log("framework.file_parser", TW_LEVEL_UNDEFINED);
    Parser p;
    p.parseString(fromUtf8(xml));
    // The library stops at its expansion limit: the parse fails with its own message instead of
    // building the billion characters the text asks for.
    EXPECT_EQ(p.getDocument(), nullptr);
    EXPECT_EQ(p.getError(), TwXmlParseError::SAX);
    EXPECT_NE(p.getErrorMessage().find("entity"), std::string::npos) << p.getErrorMessage();
}

}  // namespace
