#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TwApp.h"
#include "TwConfig.h"
#include "TwConfigElement.h"
#include "TwConfigTestSupport.h"

namespace {

class TestApp : public TwApp {
public:
    TestApp() : TwApp(u"prog", 1, 2, 3, 8, 20220301, out, err) {}

    void postinit() override {
        phases += "postinit;";
        TwApp::postinit();
    }
    int run() override {
        phases += "run;";
        return runBody ? runBody() : 0;
    }
    void finit() override { phases += "finit;"; }

    // Runs appMain over the words (the program's path first).
    int main(std::vector<std::string> words) {
        words.insert(words.begin(), "/usr/bin/prog");
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(&w[0]);
        return runMain(static_cast<int>(argv.size()), argv.data());
    }

    std::ostringstream out, err;
    std::string phases;
    std::function<int()> runBody;
};

const std::string kHint = "Try `prog --help` for more information.\n\n";

TEST(TwApp, Help) {
    TestApp app;
    EXPECT_EQ(app.main({"--help"}), 0);
    EXPECT_EQ(app.out.str(),
              "Usage: prog [OPTION]...\n\nOptions:\n"
              "  --conf            Path to configuration file.\n"
              "  --no-validation   Don't validate the config file.\n"
              "  --props           Path to properties file used to replace variables in configuration file.\n"
              "  --help            Display this help and exit.\n"
              "  --version         Output version information and exit.\n"
              "  --launch-reason   Reason for launch. Valid values: reboot, user\n"
              "  --view            Which view to start with.\n\n");
    EXPECT_EQ(app.phases, "") << "no postinit, run or finit after help";

    TestApp later;
    EXPECT_EQ(later.main({"--help", "--version"}), 0);
    EXPECT_EQ(later.out.str(), "prog 1.2.3.20220301.8\n\n");
    TestApp earlier;
    EXPECT_EQ(earlier.main({"--version", "--help"}), 0);
    EXPECT_EQ(earlier.out.str().rfind("Usage: prog [OPTION]...", 0), 0u);
}

TEST(TwApp, CommandLineErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"--launch-reason", "boot"}, "boot: Invalid value for  --launch-reason\n" + kHint},
        {{"--conf"}, "prog: Option requires an argument -- conf\n" + kHint},
        {{"--bogus"}, "prog: Invalid option -- bogus\n" + kHint},
        {{"first", "--view", "main", "second"}, "prog: Invalid argument -- first" + kHint},
    };
    for (auto& c : cases) {
        TestApp app;
        EXPECT_EQ(app.main(c.words), 1) << c.words[0];
        EXPECT_EQ(app.out.str(), c.out);
        EXPECT_EQ(app.err.str(), "") << "Initialization Failed is not printed for the base's errors";
        EXPECT_EQ(app.phases, "");
    }
}

TEST(TwApp, OptionsAndPhases) {
    TestApp app;
    app.runBody = [] { return 7; };
    EXPECT_EQ(app.main({"--view", "photos", "--launch-reason", "reboot", "--no-validation"}), 7);
    EXPECT_EQ(app.phases, "postinit;run;finit;");
    EXPECT_TRUE(app.isRebootLaunch());
    EXPECT_FALSE(app.getValidateConfig());
    EXPECT_EQ(app.getConfigPath(), u"");
    EXPECT_EQ(app.out.str(), "");

    class Required : public TestApp {
        void preinit() override {
            TestApp::preinit();
            addOption(u"user", u"The user.", ARGUMENT_REQUIRED, true);
        }
        void handleOption(const TwString& name, const TwString& value) override {
            if (name == u"user")
                user = value;
            TestApp::handleOption(name, value);
        }

    public:
        TwString user;
    };
    Required missing;
    EXPECT_EQ(missing.main({"--view", "x"}), 1);
    EXPECT_EQ(missing.out.str(), "prog: missing required option -- user" + kHint);
    Required given;
    EXPECT_EQ(given.main({"--user=ann"}), 0);
    EXPECT_EQ(given.user, u"ann");
    Required help;
    EXPECT_EQ(help.main({"--help"}), 0) << "help needs no required option";
}

TEST(TwApp, Failures) {
    TestApp twFailure;
    twFailure.runBody = []() -> int { throw TwIoException(u"disk gone"); };
    EXPECT_EQ(twFailure.main({}), 1);
    EXPECT_EQ(twFailure.err.str(), "Unhandled Exception: TwIoException: disk gone\n");
    EXPECT_EQ(twFailure.phases, "postinit;run;");

    TestApp stdFailure;
    stdFailure.runBody = []() -> int { throw std::runtime_error("bad"); };
    EXPECT_EQ(stdFailure.main({}), -1);
}

class CountingListener : public TwConfigListener {
public:
    CountingListener() : TwConfigListener(u"CountingListener", true) {
        addRule(requireElement(u"counting"));
    }
    void configure(TwConfigElement* root) override {
        TwConfigElementPtr e;
        if (root->getChild(e, u"counting"))
            e->getAttribute(value, u"v");
        ++configured;
    }
    int configured = 0;
    TwString value;
};

TEST(TwApp, LoadsPropertiesAndConfiguration) {
    twtest::TempDir dir;
    const std::string props = twtest::writeIn(dir, "app.properties", "AppTestValue=from-props\n");
    const std::string conf = twtest::writeIn(dir, "app.xml", "<c><counting v='${AppTestValue}'/></c>");
    const std::string invalid = twtest::writeIn(dir, "invalid.xml", "<c/>");
    CountingListener listener;
    {
        TestApp app;
        EXPECT_EQ(app.main({"--props", props, "--conf", conf}), 0);
        EXPECT_EQ(listener.configured, 1);
        EXPECT_EQ(listener.value, u"from-props");
    }
    struct Case {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"--props", dir.file("none.properties")},
         "Error loading properties file -- File open failed: " + dir.file("none.properties") + "\n"},
        // A configuration that cannot be read is a failure, not a silent start without it.
        {{"--conf", dir.file("none.xml")},
         "Error loading configuration file -- Failed to parse config file: " + dir.file("none.xml") + "\n"},
        {{"--conf", invalid},
         "Error loading configuration file -- Elem /counting is required, (for context 'CountingListener')\n"},
    };
    for (auto& c : cases) {
        TestApp app;
        EXPECT_EQ(app.main(c.words), 1);
        EXPECT_EQ(app.out.str(), c.out);
        EXPECT_EQ(app.phases, "");
    }
    TestApp unvalidated;
    EXPECT_EQ(unvalidated.main({"--conf", invalid, "--no-validation"}), 0);
    EXPECT_EQ(listener.configured, 2);
}

TEST(TwApp, StopSignalsEndTheWait) {
    for (int sig : {SIGTERM, SIGINT}) {
        twtest::LogCapture log("framework.app", TW_LEVEL_INFO);
        TestApp app;
        app.runBody = [&] { return app.waitForStop(); };
        std::thread signaller([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (twtest::countWith(log, "App started") == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ::kill(::getpid(), sig);
        });
        EXPECT_EQ(app.main({}), 0);
        signaller.join();
        EXPECT_EQ(app.phases, "postinit;run;finit;");
        EXPECT_EQ(twtest::countWith(log, "Received Signal: " + std::to_string(sig)), 1u) << twtest::joined(log);
        EXPECT_EQ(twtest::countWith(log, "Stopping app (pid: " + std::to_string(::getpid()) + ")"), 1u);
    }
}

TEST(TwApp, StopFromAnotherThread) {
    twtest::LogCapture log("framework.app", TW_LEVEL_NOTICE);
    TestApp app;
    app.runBody = [&] { return app.waitForStop(); };
    std::thread stopper([&] {
        while (twtest::countWith(log, "App started") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        app.stopApp();
    });
    EXPECT_EQ(app.main({}), 0);
    stopper.join();
    EXPECT_EQ(TwApp::getCurrentApp(), nullptr);
}

}  // namespace
