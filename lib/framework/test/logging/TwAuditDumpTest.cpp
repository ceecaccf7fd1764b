#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "FileTestSupport.h"
#include "TwTestSupport.h"
#include "TwAuditDump.h"

using twtest::LogCapture;

namespace {

using namespace xercesc;

std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string attr(const DOMElement* e, const char* name) {
    XMLCh* n = XMLString::transcode(name);
    char* v = XMLString::transcode(e->getAttribute(n));
    std::string s(v);
    XMLString::release(&v);
    XMLString::release(&n);
    return s;
}

std::string tagOf(const DOMElement* e) {
    char* v = XMLString::transcode(e->getTagName());
    std::string s(v);
    XMLString::release(&v);
    return s;
}

std::vector<const DOMElement*> children(const DOMElement* e) {
    std::vector<const DOMElement*> out;
    for (const DOMNode* n = e->getFirstChild(); n; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE)
            out.push_back(static_cast<const DOMElement*>(n));
    return out;
}

// Parses a dump file; fails the test on any parse error.
class Parsed {
public:
    explicit Parsed(const std::string& path) {
        XMLPlatformUtils::Initialize();
        m_parser = std::make_unique<XercesDOMParser>();
        m_parser->setErrorHandler(&m_errors);
        try {
            m_parser->parse(path.c_str());
        } catch (const SAXParseException& e) {
            char* msg = XMLString::transcode(e.getMessage());
            ADD_FAILURE() << "not well-formed: " << msg << " at line " << e.getLineNumber();
            XMLString::release(&msg);
        }
    }
    ~Parsed() {
        m_parser.reset();
        XMLPlatformUtils::Terminate();
    }
    const DOMElement* root() const {
        const DOMDocument* doc = m_parser->getDocument();
        return doc ? doc->getDocumentElement() : nullptr;
    }

private:
    HandlerBase m_errors;  // throws on errors
    std::unique_ptr<XercesDOMParser> m_parser;
};

TEST(TwAuditDump, WritesElementsOnePerLine) {
    ScratchDir dir;
    const std::string path = dir.native("audit/new/dump.test.xml");
    {
        TwAuditDump dump;
        ASSERT_TRUE(dump.open(fromUtf8(path)));
        dump.startElement("nothing");
        dump.endElement();
        dump.startElement("outer");
        dump.attribute("text", u"a&b<c>d'e\"f");
        dump.attribute("count", 42);
        dump.attribute("big", int64_t(-5000000000));
        dump.attribute("flag", true);
        dump.attributeIfNotDefault("skipped", 7u, 7u);
        dump.attributeIfNotDefault("kept", 8u, 7u);
        dump.startElement("inner");
        dump.attribute("name", "x");
        dump.endElement();
        dump.endElement();
    }
    const std::vector<std::string> lines = fileLines(path);
    ASSERT_EQ(lines.size(), 7u) << readFile(path);
    EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_TRUE(startsWith(lines[1], "<audit version=\"4.1.2.8.0.20220301\" time=\"")) << lines[1];
    EXPECT_EQ(lines[1].back(), '>');
    EXPECT_TRUE(startsWith(lines[2], "  <os sysname=\"Linux\" nodename=\"")) << lines[2];
    EXPECT_EQ(lines[3], "  <outer text=\"a&amp;b&lt;c&gt;d&apos;e&quot;f\" count=\"42\" big=\"-5000000000\" flag=\"1\" "
                        "kept=\"8\">");
    EXPECT_EQ(lines[4], "    <inner name=\"x\" />");
    EXPECT_EQ(lines[5], "  </outer>");
    EXPECT_EQ(lines[6], "</audit>");

    Parsed parsed(path);
    ASSERT_NE(parsed.root(), nullptr);
    EXPECT_EQ(tagOf(parsed.root()), "audit");
    const auto top = children(parsed.root());
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(attr(top[1], "text"), "a&b<c>d'e\"f");
}

TEST(TwAuditDump, OpenFailsWithoutAFile) {
    ScratchDir dir;
    dir.write("file", "");
    TwAuditDump dump;
    EXPECT_FALSE(dump.open(dir.tw("file/dump.xml")));
    TwAuditDump nameless;
    EXPECT_FALSE(nameless.open(u"dump.xml")) << "a path without a directory";
    dir.mkdirs("taken.xml/inside");
    LogCapture log("framework.fileop");
    TwAuditDump directory;
    EXPECT_FALSE(directory.open(dir.tw("taken.xml")));
}

TEST(TwDirAuditDump, WritesTreesThatParseBack) {
    ScratchDir dir;
    dir.mkdirs("empty");
    dir.write("tree/a.txt", "hello");
    dir.write("tree/sub/b.txt", "bb");
    const std::string path = dir.native("out/dump.fs.xml");
    {
        TwAuditDump dump;
        ASSERT_TRUE(dump.open(fromUtf8(path)));
        TwDirAuditDump fs(&dump);
        fs.dumpRoot(dir.tw("empty"));
        fs.dumpRoot(dir.tw("tree"));
        errno = EACCES;  // the report must not take whatever error came last
        fs.dumpRoot(dir.tw("missing"));
    }
    const std::vector<std::string> lines = fileLines(path);
    // The empty directory: one element on one line.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(startsWith(lines[3], "  <fsroot path=\"" + dir.native("empty") + "\" created=\"")) << lines[3];
    EXPECT_NE(lines[3].find(" attr=\"DIRECTORY\" />"), std::string::npos) << lines[3];
    bool closed = false;
    for (const auto& l : lines)
        closed = closed || l == "  </fsroot>";
    EXPECT_TRUE(closed) << readFile(path);

    Parsed parsed(path);
    ASSERT_NE(parsed.root(), nullptr);
    std::vector<const DOMElement*> roots;
    for (const DOMElement* e : children(parsed.root()))
        if (tagOf(e) == "fsroot")
            roots.push_back(e);
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_TRUE(children(roots[0]).empty());

    // The tree: a file element per entry, the directory before its content.
    const auto files = children(roots[1]);
    std::vector<std::string> paths;
    for (const DOMElement* f : files) {
        EXPECT_EQ(tagOf(f), "file");
        paths.push_back(attr(f, "path"));
    }
    ASSERT_EQ(paths.size(), 3u);
    const std::string t = dir.native("tree");
    const auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
    EXPECT_LT(at(t + "/sub"), at(t + "/sub/b.txt"));
    EXPECT_LT(at(t + "/a.txt"), 3);
    for (const DOMElement* f : files)
        if (attr(f, "path") == t + "/a.txt") {
            EXPECT_EQ(attr(f, "size"), "5");
            EXPECT_EQ(attr(f, "attr"), "NORMAL");
            EXPECT_FALSE(attr(f, "modified").empty());
            EXPECT_NE(attr(f, "ino"), "-1");
        }

    // A root that is not there: its error with the status of the failure.
    const auto errors = children(roots[2]);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(tagOf(errors[0]), "error");
    EXPECT_EQ(attr(errors[0], "errno"), "2");
    EXPECT_EQ(attr(errors[0], "err"), "No such file or directory");
}

TEST(TwDirAuditDump, ErrorsCarryTheStatusTheyWereGiven) {
    struct Probe : TwDirAuditDump {
        using TwDirAuditDump::onError;
        using TwDirAuditDump::TwDirAuditDump;
    };
    ScratchDir dir;
    const std::string path = dir.native("e.xml");
    {
        TwAuditDump dump;
        ASSERT_TRUE(dump.open(fromUtf8(path)));
        Probe probe(&dump);
        errno = ENOENT;  // left by some other call
        probe.onError(u"/x", EACCES);
    }
    const std::vector<std::string> lines = fileLines(path);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 2], "  <error path=\"/x\" errno=\"13\" err=\"Permission denied\" />");
}

TEST(TwDirAuditDump, StopsAtTheMaximumDepth) {
    ScratchDir dir;
    std::string deep = "root";
    for (int i = 0; i <= TwDirAuditDump::kMaxDepth; ++i)
        deep += "/d";
    dir.mkdirs(deep);
    const std::string path = dir.native("deep.xml");
    {
        TwAuditDump dump;
        ASSERT_TRUE(dump.open(fromUtf8(path)));
        TwDirAuditDump fs(&dump);
        fs.dumpRoot(dir.tw("root"));
    }
    Parsed parsed(path);
    ASSERT_NE(parsed.root(), nullptr);
    const DOMElement* fsroot = children(parsed.root()).back();
    int filesSeen = 0;
    std::vector<const DOMElement*> errors;
    for (const DOMElement* e : children(fsroot)) {
        if (tagOf(e) == "error")
            errors.push_back(e);
        else
            ++filesSeen;
    }
    EXPECT_EQ(filesSeen, TwDirAuditDump::kMaxDepth + 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(attr(errors[0], "max_depth"), "100");
    EXPECT_EQ(attr(errors[0], "err"), "interrupting scan at max depth, possible fs loop");
    EXPECT_EQ(attr(errors[0], "path"), dir.native(deep));
}

TEST(TwFileStat, AuditOfAnEmptyStatus) {
    ScratchDir dir;
    const std::string path = dir.native("s.xml");
    {
        TwAuditDump dump;
        ASSERT_TRUE(dump.open(fromUtf8(path)));
        dump.startElement("stat");
        TwFileStat().audit(dump);
        dump.endElement();
    }
    const std::vector<std::string> lines = fileLines(path);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 2], "  <stat created=\"\" modified=\"\" size=\"-1\" ino=\"-1\" attr=\"\" />");
}

TEST(TwAuditor, SummarisesChecks) {
    LogCapture log("framework.TwAuditor", TW_LEVEL_DEBUG2);
    TwAuditor a(u"Names", TwAuditor::EACH_ON_OWN_LINE | TwAuditor::RECORD_PASSED);
    EXPECT_TRUE(a.check(true, u"first", u"unused"));
    EXPECT_TRUE(a.passed());
    EXPECT_FALSE(a.check(false, u"second", u"detail"));
    EXPECT_TRUE(a.check(true, u"third"));
    EXPECT_FALSE(a.passed());
    EXPECT_EQ(a.summary(), u"Names:\n  Test passed [first]\n  Test FAILED [second][detail]\n  Test passed [third]");
    EXPECT_TRUE(log.contains("[Test FAILED [second][detail]]")) << log.all();

    // Without flags only failures are recorded.
    TwAuditor quiet(0);
    quiet.check(true, u"ok");
    EXPECT_TRUE(quiet.passed());
    EXPECT_EQ(quiet.summary(), u"");
    quiet.check(false, u"bad");
    quiet.check(false, u"worse", u"why");
    EXPECT_EQ(quiet.summary(), u"Test FAILED [bad] Test FAILED [worse][why]");
    EXPECT_FALSE(quiet.passed());
}

}  // namespace
