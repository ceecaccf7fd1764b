#pragma once
// The base of console programs built directly on the framework.
//
// appMain reads the command line (long options: --conf, --no-validation, --props, --help,
// --version, --launch-reason, --view and those a subclass adds), loads the properties file and
// the XML configuration, runs the phases preinit, init, postinit, run and finit, and turns
// failures into an exit code. A subclass overrides the phases it needs:
//     class MyApp : public TwApp {
//         void preinit() override { registerMyComponents(); TwApp::preinit(); }
//         int run() override { return waitForStop(); }
//     };
//     int main(int argc, char** argv) { MyApp app; return app.runMain(argc, argv); }
//
// SIGINT and SIGTERM (after postinit) stop the application: the signal is noted by the handler
// and acted on by a thread of the application, which logs it and calls stopApp; a second
// signal of the same kind ends the process.
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <vector>

#include "TwConfigListener.h"
#include "TwException.h"
#include "TwVersion.h"

class TwApp : public TwConfigListener {
public:
    // A failure of start-up whose message has been printed already.
    class InitException : public TwException {
    public:
        explicit InitException(bool printFailure = false, int exitCode = 1)
            : TwException(u"AppInitException", u""), printFailure(printFailure), exitCode(exitCode) {}
        bool printFailure;
        int exitCode;
    };

    enum ArgumentMode { NO_ARGUMENT = 0, ARGUMENT_REQUIRED = 1 };
    enum Action { ACTION_RUN = 0, ACTION_HELP = 1, ACTION_VERSION = 2 };

    struct Option {
        TwString name;
        TwString help;
        TwString defaultValue;
        int argumentMode = NO_ARGUMENT;
        bool required = false;
        bool seen = false;
    };

    static constexpr const char16_t* LAUNCH_UNKNOWN = u"UNKNOWN";
    static constexpr const char16_t* LAUNCH_REBOOT = u"reboot";
    static constexpr const char16_t* LAUNCH_USER = u"user";

    // The streams are not owned and must outlive the application.
    TwApp(const TwString& appName, uint8_t major, uint8_t minor, uint8_t revision, uint32_t build, uint32_t buildDate,
          std::ostream& out, std::ostream& err);

    void configure(TwConfigElement* root) override;
    void reconfigure(TwConfigElement* root) override;
    ~TwApp() override;

    // Runs the phases; returns the exit code (the result of run, 0 after help or version, the
    // InitException's code, 1 after an uncaught TwException, -1 after anything else).
    virtual int appMain(int argc, char16_t** argv);
    // Declares the base options.
    virtual void preinit();
    virtual void init(int argc, char16_t** argv);
    virtual void loadProperties();
    virtual void loadConfiguration(bool reconfigure);
    virtual void reloadConfiguration();
    virtual void postinit();
    virtual int run();
    virtual void installSignalHandlers();
    // Waits until stopApp is called (from any thread, or by a signal).
    virtual int waitForStop();
    virtual void finit();
    virtual void handleOption(const TwString& name, const TwString& value);
    virtual void setLaunchReason(const TwString& value);
    virtual void parseCommandLine(int argc, char16_t** argv, std::vector<TwString>& remaining);
    virtual int checkArguments(const std::vector<TwString>& remaining);
    // e may be null.
    virtual int handleException(const TwException* e);
    virtual void printMessage(const TwString& text);
    virtual void printError(const TwString& text);
    virtual void usage(std::ostream& os);

    // appMain over the process's UTF-8 arguments.
    int runMain(int argc, char** argv);

    void addOption(const TwString& name, const TwString& help, int argumentMode, bool required,
                   const TwString& defaultValue = TwString());
    void printHelp();
    void printVersion();
    // Appends the hint line to the buffer and prints the whole buffer.
    void printHelpHint(TwString& buffer);
    void logWithPid(const TwString& text);
    // Clears the current application and wakes the thread in waitForStop.
    void stopApp();
    bool isRebootLaunch() const { return m_launchReason == LAUNCH_REBOOT; }

    const TwString& getAppName() const { return m_appName; }
    const TwString& getConfigPath() const { return m_configPath; }
    const TwString& getPropertiesPath() const { return m_propertiesPath; }
    const TwString& getLaunchReason() const { return m_launchReason; }
    bool getValidateConfig() const { return m_validateConfig; }
    int getAction() const { return m_action; }
    // Built from the constructor's parts; its sixth number is 0.
    const TwVersion& getVersion() const { return m_version; }
    // "major.minor.revision.buildDate.build".
    TwString getVersionText() const;
    // The application of the process (the first one constructed), until it is stopped.
    static TwApp* getCurrentApp();

protected:
    TwString m_appName;
    TwString m_configPath;
    TwString m_launchReason;
    TwVersion m_version;
    bool m_validateConfig = true;
    TwString m_propertiesPath;
    std::ostream& m_out;
    std::ostream& m_err;
    int m_action = ACTION_RUN;
    std::vector<Option> m_options;
    std::condition_variable_any m_stopCondition;
};
