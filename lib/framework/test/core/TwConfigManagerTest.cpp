#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xercesc/dom/DOMElement.hpp>

#include "TwConfig.h"
#include "TwConfigElement.h"
#include "TwConfigListener.h"
#include "TwConfigTestSupport.h"

namespace {

// Records what the manager asks of it into a shared journal.
class Recorder : public TwConfigListener {
public:
    Recorder(const TwString& name, std::vector<std::string>* journal, bool reg = false)
        : TwConfigListener(name, reg), m_journal(journal) {}
    void configure(TwConfigElement* root) override {
        record("configure", root);
        if (onConfigure)
            onConfigure(root);
    }
    void reconfigure(TwConfigElement* root) override { record("reconfigure", root); }

    // Validation is visible in the journal through a rule that records.
    void recordValidation() { addRule(std::make_unique<Probe>(this)); }

    std::function<void(TwConfigElement*)> onConfigure;
    TwString lastRootTag;

private:
    class Probe : public TwValidator {
    public:
        explicit Probe(Recorder* owner) : TwValidator(u"probe"), m_owner(owner) {}
        void validate(TwConfigElement* root) override { m_owner->record("validate", root); }

    private:
        Recorder* m_owner;
    };
    void record(const char* what, TwConfigElement* root) {
        lastRootTag = root ? root->getTagName() : TwString();
        m_journal->push_back(toUtf8(getName()) + "." + what);
    }
    std::vector<std::string>* m_journal;
};

// The tag names of the root's element children, in document order.
std::vector<std::string> childTags(TwConfigElement* root) {
    std::vector<std::string> tags;
    if (!root || !root->getNode())
        return tags;
    for (auto* n = root->getNode()->getFirstElementChild(); n; n = n->getNextElementSibling())
        tags.push_back(toUtf8(n->getTagName()));
    return tags;
}

TEST(TwConfigManagerProperties, LinesAndSubstitution) {
    TwConfigManager mgr;
    mgr.loadPropertiesString(u"a=1\nb=x=y\n=z\nnoequals\nc =  d");
    TwString v;
    EXPECT_TRUE(mgr.getProperty(u"a", v));
    EXPECT_EQ(v, u"1");
    EXPECT_TRUE(mgr.getProperty(u"b", v));
    EXPECT_EQ(v, u"x=y");
    EXPECT_TRUE(mgr.getProperty(u"c ", v));
    EXPECT_EQ(v, u"  d");
    EXPECT_FALSE(mgr.getProperty(u"", v));
    EXPECT_FALSE(mgr.getProperty(u"noequals", v));
    mgr.loadPropertiesString(u"a=2");
    mgr.getProperty(u"a", v);
    EXPECT_EQ(v, u"2");

    struct Case {
        const char16_t* props;
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"DataDirectory=C:/data", u"${DataDirectory}/tw1.log", u"C:/data/tw1.log"},
        // Every reference is replaced, not only the first.
        {u"DataDirectory=C:/data", u"${DataDirectory}/a;${DataDirectory}/b", u"C:/data/a;C:/data/b"},
        {u"a=${b}\nb=x", u"${a}", u"x"},
        {u"b=${a}\na=x", u"${b}", u"${a}"},
        {u"a=1", u"${undefined}${a}", u"${undefined}1"},
        // A value that holds its own reference is inserted once per reference.
        {u"self=<${self}>", u"${self}${self}", u"<${self}><${self}>"},
    };
    for (const Case& c : cases) {
        TwConfigManager m;
        m.loadPropertiesString(c.props);
        TwString text = c.in;
        m.substituteProperties(text);
        EXPECT_EQ(text, c.out) << toUtf8(c.in);
    }
}

TEST(TwConfigManagerProperties, PropertiesFile) {
    twtest::TempDir dir;
    TwConfigManager mgr;
    const std::string file = twtest::writeIn(dir, "p.properties", "one=1\r\ndir=/home/jos\xC3\xA9\r\nlast=end");
    mgr.loadProperties(fromUtf8(file));
    TwString v;
    mgr.getProperty(u"one", v);
    EXPECT_EQ(v, u"1");
    mgr.getProperty(u"dir", v);
    EXPECT_EQ(v, u"/home/jos\u00e9");
    mgr.getProperty(u"last", v);
    EXPECT_EQ(v, u"end");

    twtest::LogCapture log("framework.config_manager", TW_LEVEL_UNDEFINED);
    const TwString missing = fromUtf8(dir.file("missing.properties"));
    try {
        mgr.loadProperties(missing);
        ADD_FAILURE();
    } catch (const TwConfigFileOpenException& e) {
        EXPECT_EQ(e.getMessage(), u"File open failed: " + missing);
    }
    EXPECT_EQ(twtest::countWith(log, " THROW: TwConfigFileOpenException: File open failed: "), 1u);
}

TEST(TwConfigManager, IncludesAreMergedAgainstTheMainDirectory) {
    twtest::TempDir dir;
    ::mkdir(dir.file("sub").c_str(), 0700);
    // The nested include in sub/inc.xml names a file of the main file's directory.
    twtest::writeIn(dir, "main.xml", "<r><a/><include file_name='sub/inc.xml'/><include file_name='${IncTestName}.xml'/><d/></r>");
    twtest::writeIn(dir, "sub/inc.xml", "<x><b/><include file_name='nested.xml'/></x>");
    twtest::writeIn(dir, "nested.xml", "<y><c/></y>");
    twtest::writeIn(dir, "second.xml", "<z><e/></z>");
    TwConfigManager::instance().loadPropertiesString(u"IncTestName=second");

    std::vector<std::string> journal;
    Recorder rec(u"R", &journal);
    TwConfigManager mgr;
    ASSERT_TRUE(mgr.load(fromUtf8(dir.file("main.xml")), &rec));
    EXPECT_EQ(journal, std::vector<std::string>{"R.configure"});
    EXPECT_EQ(rec.lastRootTag, u"r");
    // Contents follow each other at the end of the parent, in the order processed: the second
    // include moves up when the first is removed and waits for the next pass, while the include
    // that the first one brought in is processed in the same pass.
    EXPECT_EQ(childTags(mgr.getRoot()), (std::vector<std::string>{"a", "d", "b", "c", "e"}));
    EXPECT_EQ(mgr.getCurrentFile(), fromUtf8(dir.file("main.xml")));
}

TEST(TwConfigManager, UnresolvableIncludesStayAndTheLoadEnds) {
    twtest::TempDir dir;
    twtest::writeIn(dir, "main.xml", "<r><include/><include file_name='${NoSuchIncludeProperty}.xml'/><a/></r>");
    TwConfigManager mgr;
    ASSERT_TRUE(mgr.load(fromUtf8(dir.file("main.xml"))));
    EXPECT_EQ(childTags(mgr.getRoot()), (std::vector<std::string>{"include", "include", "a"}));
}

TEST(TwConfigManager, FailedLoadsNotifyNobody) {
    twtest::TempDir dir;
    twtest::writeIn(dir, "missing_include.xml", "<r><include file_name='gone.xml'/></r>");
    twtest::writeIn(dir, "cycle.xml", "<r><include file_name='cycle2.xml'/></r>");
    twtest::writeIn(dir, "cycle2.xml", "<r><include file_name='cycle2.xml'/><include file_name='cycle2.xml'/></r>");
    twtest::writeIn(dir, "bad.xml", "<r>");
    struct Case {
        std::string file;
        std::string logged;
    } cases[] = {
        {dir.file("absent.xml"), "TwConfigElementException exception:Failed to parse config file."},
        {dir.file("bad.xml"), "TwConfigElementException exception:Failed to parse config file."},
        {dir.file("missing_include.xml"), "Xerces was unable to find config file:" + dir.file("gone.xml")},
        {dir.file("missing_include.xml"), "TwConfigElementException exception:Failed to read include file: "},
        {dir.file("cycle.xml"), "TwConfigElementException exception:Too many include files"},
    };
    for (const Case& c : cases) {
        twtest::LogCapture log("framework.config_manager", TW_LEVEL_UNDEFINED);
        twtest::LogCapture parserLog("framework.file_parser", TW_LEVEL_UNDEFINED);
        std::vector<std::string> journal;
        Recorder rec(u"R", &journal);
        TwConfigManager mgr;
        mgr.registerListener(&rec);
        EXPECT_FALSE(mgr.load(fromUtf8(c.file))) << c.file;
        EXPECT_EQ(mgr.getRoot(), nullptr);
        EXPECT_TRUE(journal.empty());
        EXPECT_EQ(twtest::countWith(log, c.logged), 1u) << twtest::joined(log);
        mgr.unregisterListener(&rec);
    }
}

TEST(TwConfigManager, NotificationOrderAndReconfigure) {
    std::vector<std::string> journal;
    Recorder a(u"A", &journal), b(u"B", &journal);
    a.recordValidation();
    b.recordValidation();
    TwConfigManager mgr;
    mgr.registerListener(&a);
    mgr.registerListener(&b);
    mgr.loadString(u"<r/>", nullptr, true, false, TwConfigManager::LOCAL);
    EXPECT_EQ(journal, (std::vector<std::string>{"A.validate", "A.configure", "B.validate", "B.configure"}));

    journal.clear();
    mgr.loadString(u"<r2/>", nullptr, false, true, TwConfigManager::LOCAL);
    EXPECT_EQ(journal, (std::vector<std::string>{"A.reconfigure", "B.reconfigure"}));
    EXPECT_EQ(mgr.getRoot()->getTagName(), u"r2");

    // Only the given listener is notified when one is given.
    journal.clear();
    mgr.loadString(u"<r3/>", &b, false, false, TwConfigManager::LOCAL);
    EXPECT_EQ(journal, (std::vector<std::string>{"B.configure"}));

    // A failing listener stops the notification; the new tree stays loaded.
    journal.clear();
    a.onConfigure = [](TwConfigElement* root) { root->throwError(u"refused"); };
    EXPECT_THROW(mgr.loadString(u"<r4/>", nullptr, false, false, TwConfigManager::LOCAL), TwConfigElementException);
    EXPECT_EQ(journal, (std::vector<std::string>{"A.configure"}));
    EXPECT_EQ(mgr.getRoot()->getTagName(), u"r4");

    // A text that does not parse reaches the caller and notifies nobody.
    journal.clear();
    twtest::LogCapture log("framework.file_parser", TW_LEVEL_UNDEFINED);
    try {
        mgr.loadString(u"<r5>", nullptr, false, false, TwConfigManager::LOCAL);
        ADD_FAILURE();
    } catch (const TwConfigElementException& e) {
        EXPECT_EQ(e.getMessage(), u"Failed to parse config file.");
    }
    EXPECT_TRUE(journal.empty());
}

TEST(TwConfigManager, RegistrationDuringAFileLoadIsIgnored) {
    twtest::TempDir dir;
    const TwString file = fromUtf8(twtest::writeIn(dir, "c.xml", "<r/>"));
    std::vector<std::string> journal;
    std::unique_ptr<Recorder> inner;
    Recorder outer(u"Outer", &journal);
    outer.onConfigure = [&](TwConfigElement*) { inner = std::make_unique<Recorder>(u"Inner", &journal, true); };

    TwConfigManager& mgr = TwConfigManager::instance();
    ASSERT_TRUE(mgr.load(file, &outer));
    ASSERT_TRUE(inner);
    EXPECT_FALSE(mgr.isRegistered(inner.get()));

    inner.reset();
    mgr.loadString(u"<r/>", &outer, false, false, TwConfigManager::LOCAL);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(mgr.isRegistered(inner.get()));
    Recorder* raw = inner.get();
    inner.reset();
    EXPECT_FALSE(mgr.isRegistered(raw)) << "a listener unregisters when destroyed";
}

TEST(TwConfigManager, OutsideTextsMergeNoIncludes) {
    twtest::TempDir dir;
    const std::string local = twtest::writeIn(dir, "local.xml", "<x><from_outside/></x>");
    const TwString xml = fromUtf8("<r><include file_name='" + local + "'/><a/></r>");
    twtest::LogCapture log("framework.config_manager", TW_LEVEL_UNDEFINED);
    TwConfigManager mgr;
    mgr.loadString(xml);
    EXPECT_TRUE(mgr.isOutsideInput());
    EXPECT_EQ(childTags(mgr.getRoot()), (std::vector<std::string>{"include", "a"}));
    EXPECT_EQ(twtest::countWith(log, "Ignored 1 include element(s)"), 1u) << twtest::joined(log);

    mgr.loadString(xml, nullptr, false, false, TwConfigManager::LOCAL);
    EXPECT_FALSE(mgr.isOutsideInput());
    EXPECT_EQ(childTags(mgr.getRoot()), (std::vector<std::string>{"a", "from_outside"}));
}

TEST(TwConfigManager, ElementErrorsNeverWaitForALoad) {
    // Thread B holds the element lock while a load on thread A holds the manager's lock and
    // waits for the element lock; B's element error must still be composed (it reads the
    // current file name) so that B can go on and release the element lock.
    twtest::TempDir dir;
    const TwString file = fromUtf8(twtest::writeIn(dir, "c.xml", "<r a='1'/>"));
    std::vector<std::string> journal;
    std::atomic<bool> inConfigure{false};
    Recorder reader(u"Reader", &journal);
    reader.onConfigure = [&](TwConfigElement* root) {
        inConfigure = true;
        TwString v;
        root->getAttribute(v, u"a");
    };
    std::promise<void> released;
    std::thread b([&] {
        std::unique_lock<std::recursive_mutex> elementLock(twConfigElementLock());
        while (!inConfigure)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        TwConfigElementException e(static_cast<const TwConfigElement*>(nullptr), u"x");
        elementLock.unlock();
        released.set_value();
    });
    auto a = std::async(std::launch::async, [&] { return TwConfigManager::instance().load(file, &reader); });
    if (a.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock between the manager's lock and the element lock";
        std::_Exit(1);
    }
    EXPECT_TRUE(a.get());
    b.join();
}

// The "billion laughs" kind that counts bytes, not expansions: one internal entity of 100 KB
// used 5000 times, a text of 115 KB that would expand to 500 MB.
std::string amplifyingText() {
    std::string text = "<?xml version='1.0'?>\n<!DOCTYPE config [<!ENTITY e '" + std::string(100000, 'a') +
                       "'>]>\n<config><note>";
    for (int i = 0; i < 5000; ++i)
        text += "&e;";
    return text + "</note></config>";
}

// A text from outside may hold no document type declaration: the amplifying text is refused
// at once, with a clear error and no large allocation.
TEST(TwConfigManagerEntities, AnOutsideTextWithADocumentTypeIsRefusedAtOnce) {
    const std::string text = amplifyingText();
    ASSERT_GT(text.size(), 115000u);
    ASSERT_LT(text.size(), 115200u);
    const TwString wide = fromUtf8(text);
    twtest::LogCapture log("framework.file_parser", TW_LEVEL_ERROR);
    TwConfigManager mgr;
    long long bytes = 0;
    {
        twtest::AllocationCounter allocations;
        EXPECT_THROW(mgr.loadString(wide), TwConfigElementException);
        bytes = allocations.bytes();
    }
    EXPECT_LT(bytes, 8ll << 20);  // the text's copies and the parser's buffers, nothing expanded
    EXPECT_EQ(twtest::countWith(log, "Refused Config String: a configuration text from outside may not hold a "
                                     "document type declaration (<!DOCTYPE>)"),
              1u)
        << twtest::joined(log);
    ASSERT_NE(mgr.getRoot(), nullptr);
    EXPECT_EQ(mgr.getRoot()->getNode(), nullptr);  // the root stands for nothing
}

// A local file may hold a document type declaration, but what it expands to is capped: the
// same entities in a local file fail at the cap with a clear error.
TEST(TwConfigManagerEntities, ALocalFileThatExpandsPastTheCapFails) {
    twtest::TempDir dir;
    const TwString file = fromUtf8(twtest::writeIn(dir, "big.xml", amplifyingText()));
    twtest::LogCapture log("framework.file_parser", TW_LEVEL_ERROR);
    TwConfigManager mgr;
    EXPECT_FALSE(mgr.load(file));
    EXPECT_EQ(twtest::countWith(log, "Refused " + toUtf8(file) + ": it expands past the cap of "), 1u)
        << twtest::joined(log);
    EXPECT_EQ(mgr.getRoot(), nullptr);

    // The same text as a local string fails the same way.
    log.clear();
    EXPECT_THROW(mgr.loadString(fromUtf8(amplifyingText()), nullptr, false, false, TwConfigManager::LOCAL),
                 TwConfigElementException);
    EXPECT_EQ(twtest::countWith(log, "expands past the cap of "), 1u) << twtest::joined(log);
}

// Ordinary configurations load as before: a local file with a small internal entity expands
// it, and an outside text without a document type loads.
TEST(TwConfigManagerEntities, OrdinaryConfigurationsLoadAsBefore) {
    twtest::TempDir dir;
    const TwString file = fromUtf8(twtest::writeIn(
        dir, "c.xml", "<?xml version='1.0'?>\n<!DOCTYPE config [<!ENTITY who 'world'>]>\n<config a='hello &who;'/>"));
    TwConfigManager mgr;
    ASSERT_TRUE(mgr.load(file));
    TwString value;
    mgr.getRoot()->getAttribute(value, u"a");
    EXPECT_EQ(value, u"hello world");

    mgr.loadString(u"<?xml version='1.0'?><config><log level='5'/></config>");
    ASSERT_NE(mgr.getRoot(), nullptr);
    EXPECT_EQ(childTags(mgr.getRoot()), (std::vector<std::string>{"log"}));
    EXPECT_TRUE(mgr.isOutsideInput());
}

// A path that is not a regular file (a FIFO here, which would hang an open for reading until
// a writer comes) fails at once: the configuration load and the properties load both.
TEST(TwConfigManager, AFifoPathFailsAtOnce) {
    twtest::TempDir dir;
    const std::string fifo = dir.file("fifo.xml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    twtest::LogCapture log("framework.file_parser", TW_LEVEL_ERROR);
    TwConfigManager mgr;
    // Should the load hang in open, a writer that comes and goes sets it free again.
    auto release = [&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    };
    auto loaded = std::async(std::launch::async, [&] { return mgr.load(fromUtf8(fifo)); });
    if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the load of a FIFO hangs";
        while (loaded.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            release();
    }
    EXPECT_FALSE(loaded.get());
    EXPECT_EQ(twtest::countWith(log, "Refused " + fifo + ": not a regular file"), 1u) << twtest::joined(log);

    auto properties = std::async(std::launch::async, [&] {
        try {
            mgr.loadProperties(fromUtf8(fifo));
        } catch (const TwConfigFileOpenException& e) {
            return toUtf8(e.getMessage());
        }
        return std::string("(none)");
    });
    if (properties.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the properties load of a FIFO hangs";
        while (properties.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            release();
    }
    EXPECT_EQ(properties.get(), "File open failed: " + fifo);
}

}  // namespace
