#include "TwApp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <thread>

#include <ace/Get_Opt.h>

#include "TwConfig.h"
#include "TwLog.h"

namespace {

// Shared by every application object: guards the signal set-up, waitForStop and stopApp.
std::recursive_mutex& appMutex() {
    static std::recursive_mutex m;
    return m;
}
TwApp* g_currentApp = nullptr;

}  // namespace

TW_LOG_CATEGORY(s_log, "framework.app");
TW_LOG_CATEGORY(s_perfLog, "perf.framework.app");

// ---------------------------------------------------------------------------------------------
// Signals
//
// The handler only records the signal and writes one byte into a pipe (both safe inside a
// signal handler); a thread of the application reads the pipe, logs the signal and stops the
// current application.

namespace {

int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_lastSignal = 0;

extern "C" void onStopSignal(int sig) {
    const int saved = errno;
    g_lastSignal = sig;
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (g_signalPipe[1] >= 0) {
        ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void signalWatcher() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        TW_LOG_INFO(s_log, "Received Signal: " << static_cast<int>(byte));
        std::lock_guard<std::recursive_mutex> g(appMutex());
        if (g_currentApp)
            g_currentApp->stopApp();
    }
}

// Once per process: the pipe and the thread that acts on the signals.
bool startSignalWatcher() {
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
        TW_LOG_ERROR(s_log, "Cannot create the signal pipe: errno " << errno);
        return false;
    }
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread(signalWatcher).detach();
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TwApp

TwApp::TwApp(const TwString& appName, uint8_t major, uint8_t minor, uint8_t revision, uint32_t build,
             uint32_t buildDate, std::ostream& out, std::ostream& err)
    : TwConfigListener(appName, true), m_appName(appName), m_launchReason(LAUNCH_UNKNOWN),
      m_version(major, minor, revision, build, buildDate, 0), m_out(out), m_err(err) {
    std::lock_guard<std::recursive_mutex> g(appMutex());
    if (!g_currentApp)
        g_currentApp = this;
}

TwApp::~TwApp() {
    std::lock_guard<std::recursive_mutex> g(appMutex());
    if (g_currentApp == this)
        g_currentApp = nullptr;
}

TwApp* TwApp::getCurrentApp() {
    std::lock_guard<std::recursive_mutex> g(appMutex());
    return g_currentApp;
}

void TwApp::configure(TwConfigElement*) {}
void TwApp::reconfigure(TwConfigElement*) {}

int TwApp::appMain(int argc, char16_t** argv) {
    try {
        TW_LOG_DEBUG1(s_perfLog, "preinit");
        preinit();
        TW_LOG_DEBUG1(s_perfLog, "init");
        init(argc, argv);
        if (m_action == ACTION_HELP) {
            printHelp();
            return 0;
        }
        if (m_action == ACTION_VERSION) {
            printVersion();
            return 0;
        }
        TW_LOG_DEBUG1(s_perfLog, "postinit");
        postinit();
        TW_LOG_DEBUG1(s_perfLog, "run");
        const int result = run();
        TW_LOG_DEBUG1(s_perfLog, "finit");
        finit();
        TW_LOG_DEBUG1(s_perfLog, "done appMain");
        return result;
    } catch (const InitException& e) {
        if (e.printFailure)
            printError(u"Initialization Failed");
        return e.exitCode;
    } catch (const TwException& e) {
        return handleException(&e);
    } catch (const std::exception& e) {
        TW_LOG_CRITICAL(s_log, "std::exception:" << e.what());
        return -1;
    } catch (...) {
        TW_LOG_CRITICAL(s_log, "Unhandled exception (not an TwException)");
        return -1;
    }
}

int TwApp::runMain(int argc, char** argv) {
    std::vector<TwString> args;
    args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i)
        args.push_back(fromUtf8(argv[i] ? argv[i] : ""));
    std::vector<char16_t*> ptrs;
    for (auto& a : args)
        ptrs.push_back(&a[0]);
    ptrs.push_back(nullptr);
    return appMain(argc, ptrs.data());
}

void TwApp::preinit() {
    addOption(u"conf", u"Path to configuration file.", ARGUMENT_REQUIRED, false);
    addOption(u"no-validation", u"Don't validate the config file.", NO_ARGUMENT, false);
    addOption(u"props", u"Path to properties file used to replace variables in configuration file.",
              ARGUMENT_REQUIRED, false);
    addOption(u"help", u"Display this help and exit.", NO_ARGUMENT, false);
    addOption(u"version", u"Output version information and exit.", NO_ARGUMENT, false);
    addOption(u"launch-reason", u"Reason for launch. Valid values: reboot, user", ARGUMENT_REQUIRED, false);
    addOption(u"view", u"Which view to start with.", ARGUMENT_REQUIRED, false);
}

void TwApp::init(int argc, char16_t** argv) {
    std::vector<TwString> remaining;
    parseCommandLine(argc, argv, remaining);
    checkArguments(remaining);
    loadProperties();
    loadConfiguration(false);
}

void TwApp::loadProperties() {
    if (m_propertiesPath.empty())
        return;
    try {
        TwConfigManager::instance().loadProperties(m_propertiesPath);
    } catch (const TwConfigException& e) {
        printMessage(u"Error loading properties file -- " + e.getMessage());
        TW_THROW(s_log, InitException());
    }
}

void TwApp::loadConfiguration(bool reconfigure) {
    if (m_configPath.empty())
        return;
    TwString failure;
    try {
        if (!TwConfigManager::instance().load(m_configPath, nullptr, m_validateConfig, reconfigure))
            failure = u"Failed to parse config file: " + m_configPath;
    } catch (const TwConfigException& e) {
        failure = e.getMessage();
    }
    if (!failure.empty()) {
        printMessage(u"Error loading configuration file -- " + failure);
        TW_THROW(s_log, InitException());
    }
}

void TwApp::reloadConfiguration() {
    try {
        loadProperties();
        loadConfiguration(true);
    } catch (const InitException&) {
        // Its message has been printed.
    }
}

void TwApp::postinit() { installSignalHandlers(); }

int TwApp::run() { return 0; }

void TwApp::installSignalHandlers() {
    std::lock_guard<std::recursive_mutex> g(appMutex());
    static const bool watching = startSignalWatcher();
    if (!watching)
        return;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // The first signal stops the application; a second one has its default effect.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

int TwApp::waitForStop() {
    std::unique_lock<std::recursive_mutex> lock(appMutex());
    logWithPid(u"App started");
    while (g_currentApp)
        m_stopCondition.wait(lock);
    logWithPid(u"Stopping app");
    return 0;
}

void TwApp::finit() {}

void TwApp::handleOption(const TwString& name, const TwString& value) {
    if (name == u"conf")
        m_configPath = value;
    else if (name == u"no-validation")
        m_validateConfig = false;
    else if (name == u"props")
        m_propertiesPath = value;
    else if (name == u"help")
        m_action = ACTION_HELP;
    else if (name == u"version")
        m_action = ACTION_VERSION;
    else if (name == u"launch-reason")
        setLaunchReason(value);
}

void TwApp::setLaunchReason(const TwString& value) {
    if (value == LAUNCH_REBOOT || value == LAUNCH_USER) {
        m_launchReason = value;
        return;
    }
    TwString text = value + u": Invalid value for  --launch-reason\n";
    printHelpHint(text);
    TW_THROW(s_log, InitException());
}

void TwApp::parseCommandLine(int argc, char16_t** argv, std::vector<TwString>& remaining) {
    // The option parser works on UTF-8 copies; it may reorder them (options first).
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(toUtf8(argv[i] ? argv[i] : u""));
    std::vector<char*> argv8;
    for (auto& a : args)
        argv8.push_back(&a[0]);
    argv8.push_back(nullptr);

    ACE_Get_Opt parser(argc, argv8.data(), ":", 1, 0, ACE_Get_Opt::PERMUTE_ARGS, 1);
    std::vector<std::string> names;
    names.reserve(m_options.size());
    for (const Option& o : m_options) {
        names.push_back(toUtf8(o.name));
        parser.long_option(names.back().c_str(),
                           o.argumentMode == ARGUMENT_REQUIRED ? ACE_Get_Opt::ARG_REQUIRED : ACE_Get_Opt::NO_ARG);
    }

    for (int c; (c = parser()) != EOF;) {
        if (c == '?' || c == ':') {
            const char* last = parser.last_option();
            TwString text = m_appName +
                            (c == ':' ? u": Option requires an argument -- " : u": Invalid option -- ") +
                            fromUtf8(last ? last : "") + u"\n";
            printHelpHint(text);
            TW_THROW(s_log, InitException());
        }
        const char* longName = parser.long_option();
        const TwString name = fromUtf8(longName ? longName : "");
        for (Option& o : m_options) {
            if (o.name != name)
                continue;
            o.seen = true;
            const char* arg = parser.opt_arg();
            handleOption(o.name, arg ? fromUtf8(arg) : o.defaultValue);
            break;
        }
    }

    if (m_action != ACTION_HELP && m_action != ACTION_VERSION) {
        for (const Option& o : m_options) {
            if (o.required && !o.seen) {
                TwString text = m_appName + u": missing required option -- " + o.name;
                printHelpHint(text);
                TW_THROW(s_log, InitException());
            }
        }
    }

    for (int i = parser.opt_ind(); i < parser.argc(); ++i)
        remaining.push_back(fromUtf8(parser.argv()[i]));
}

int TwApp::checkArguments(const std::vector<TwString>& remaining) {
    if (remaining.empty())
        return 0;
    TwString text = m_appName + u": Invalid argument -- " + remaining.front();
    printHelpHint(text);
    TW_THROW(s_log, InitException());
}

int TwApp::handleException(const TwException* e) {
    std::ostringstream s;
    if (e)
        s << "Unhandled Exception: " << *e;
    else
        s << "Unhandled Exception";
    TW_LOG_CRITICAL(s_log, s.str());
    printError(fromUtf8(s.str()));
    return 1;
}

void TwApp::printMessage(const TwString& text) { m_out << text << std::endl; }

void TwApp::printError(const TwString& text) {
    m_err << text << std::endl;
    TW_LOG_ERROR(s_log, text);
}

void TwApp::usage(std::ostream& os) { os << "Usage: " << m_appName << " [OPTION]...\n\n"; }

void TwApp::addOption(const TwString& name, const TwString& help, int argumentMode, bool required,
                      const TwString& defaultValue) {
    Option o;
    o.name = name;
    o.help = help;
    o.defaultValue = defaultValue;
    o.argumentMode = argumentMode;
    o.required = required;
    m_options.push_back(o);
}

void TwApp::printHelp() {
    std::ostringstream s;
    usage(s);
    s << "Options:\n";
    for (const Option& o : m_options)
        s << "  --" << std::left << std::setw(15) << toUtf8(o.name) << " " << o.help << "\n";
    printMessage(fromUtf8(s.str()));
}

TwString TwApp::getVersionText() const {
    std::ostringstream s;
    // std::to_string: the C locale, whatever the stream's locale.
    s << std::to_string(m_version.getMajor()) << "." << std::to_string(m_version.getMinor()) << "."
      << std::to_string(m_version.getRevision()) << "." << std::to_string(m_version.getBuildDate()) << "."
      << std::to_string(m_version.getBuild());
    return fromUtf8(s.str());
}

void TwApp::printVersion() { printMessage(m_appName + u" " + getVersionText() + u"\n"); }

void TwApp::printHelpHint(TwString& buffer) {
    buffer += u"Try `" + m_appName + u" --help` for more information.\n";
    printMessage(buffer);
}

void TwApp::logWithPid(const TwString& text) {
    TW_LOG_NOTICE(s_log, text << " (pid: " << ::getpid() << ")");
}

void TwApp::stopApp() {
    std::lock_guard<std::recursive_mutex> g(appMutex());
    g_currentApp = nullptr;
    m_stopCondition.notify_one();
}
