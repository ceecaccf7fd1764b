// The server role: the relay server in front of one server volume on SQLite, with the file
// channel serving its files from the local storage provider, behind the handshake over TLS on
// 127.0.0.1. Everything it keeps lives under the data folder.
#include "LoopbackServer.h"

#include <ace/INET_Addr.h>
#include <ace/Init_ACE.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "LoopbackAccounts.h"
#include "LoopbackClientText.h"
#include "LoopbackServerSettings.h"
#include "TwAuthManager.h"
#include "TwCapability.h"
#include "TwConfig.h"
#include "TwConnection.h"
#include "TwConnectionManager.h"
#include "TwEventLoop.h"
#include "TwException.h"
#include "TwHash.h"
#include "TwLocalStorage.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwLoginManager.h"
#include "TwPath.h"
#include "TwProtoServerSupport.h"
#include "TwProtocolManager.h"
#include "TwStorage.h"
#include "TwTask.h"
#include "TwVolumeManager.h"
#include "TwVolumeRelayServer.h"

TW_LOG_CATEGORY(s_log, "loopback.server");

namespace {

using loopback::xmlAttribute;

// The id of the server volume; clients name it in their remote volume.
constexpr int32_t kVolumeId = 1;
// The digest of the handshake's password proof (the stronger of the two it knows).
constexpr int32_t kHashAlgorithm = TwHash::HASH_SHA1;

struct ServerOptions {
    std::string config, data, cert, key;
};

// Reads "--name value" pairs; false (with a message) for an unknown, repeated or missing one.
bool parseOptions(int argc, char** argv, ServerOptions& options) {
    struct Slot {
        const char* name;
        std::string* value;
    } slots[] = {{"--config", &options.config}, {"--data", &options.data}, {"--cert", &options.cert},
                 {"--key", &options.key}};
    for (int i = 1; i < argc; i += 2) {
        Slot* slot = nullptr;
        for (Slot& s : slots)
            if (std::strcmp(argv[i], s.name) == 0)
                slot = &s;
        if (!slot || i + 1 >= argc || !slot->value->empty() || argv[i + 1][0] == '\0') {
            std::fprintf(stderr, "loopback server: bad argument \"%s\"\n", argv[i]);
            return false;
        }
        *slot->value = argv[i + 1];
    }
    for (Slot& s : slots)
        if (s.value->empty()) {
            std::fprintf(stderr, "loopback server: %s is required\n", s.name);
            return false;
        }
    return true;
}

// An absolute path of the argument (relative ones are taken from the current folder).
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf))
        return path;
    return std::string(buf) + "/" + path;
}

bool makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

bool readable(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// The engine's configuration: the log in the data folder, the handshake's digest, and the
// server volume on SQLite at "/" (which also gives the relay server its volume id).
std::string engineConfiguration(const std::string& data) {
    const std::string id = std::to_string(kVolumeId);
    return "<config>"
           "<log_manager level=\"info\"><appender type=\"file\" file_name=\"" + xmlAttribute(data + "/server.log") +
           "\"/></log_manager>"
           "<protocol hash_algorithm=\"SHA1\"/>"
           "<volume_manager server_type=\"volume\">"
           "<local_volume mount_point=\"/\" id=\"" + id + "\" server=\"true\" assign_new_users=\"false\">"
           "<database type=\"Sqlite\" path=\"" + xmlAttribute(data + "/volume") + "\"/>"
           "</local_volume></volume_manager>"
           "</config>";
}

// Waits for SIGTERM or SIGINT (blocked in every thread, read here) or the end of standard input.
void waitForStop(int signals) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            TW_LOG_ERROR(s_log, "poll failed: " << std::strerror(errno));
            return;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info {};
            if (::read(signals, &info, sizeof info) > 0)
                TW_LOG_INFO(s_log, "stopping on signal " << info.ssi_signo);
            return;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            char buf[512];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0)
                continue;  // what arrives on standard input is no command: only its end counts
            if (n < 0 && errno == EINTR)
                continue;
            TW_LOG_INFO(s_log, "stopping at the end of standard input");
            return;
        }
    }
}

// The parts of the running server, brought down in the reverse order of their start.
class Server {
public:
    ~Server() { stop(); }

    // Starts everything and listens; false with a message on standard error.
    bool start(const ServerOptions& options, LoopbackServerSettings& settings) {
        const std::string data = absolute(options.data);
        if (!makeDir(data) || !makeDir(data + "/volume") || !makeDir(data + "/store"))
            return fail("cannot make the data folder " + data);
        for (const std::string* file : {&options.cert, &options.key})
            if (!readable(*file))
                return fail("cannot read " + *file);
        try {
            return startParts(data, options, settings);
        } catch (const TwException& e) {
            return fail(toUtf8(e.getClassName()) + ": " + toUtf8(e.getMessage()));
        }
    }

    uint16_t port() const { return m_port; }

    void stop() {
        TwConnectionManager* manager = TwConnectionManager::instance();
        if (m_listening) {
            manager->stopListening();
            m_listening = false;
        }
        if (m_connectionsStarted) {
            manager->stop();
            // No connection may outlive the reactor of the event loop.
            for (int i = 0; i < 600 && (manager->getConnectionCount() != 0 || manager->getPendingTeardowns() != 0 ||
                                        TwConnection::liveCount() != 0);
                 ++i)
                ::usleep(50 * 1000);
            m_connectionsStarted = false;
        }
        if (m_loopOpen) {
            TwEventLoop::instance()->close();
            m_loopOpen = false;
        }
        if (m_accounts) {
            TwProtoServerSupport::install(nullptr);
            TwAuthManager::instance()->removeHandler(kTwServiceLoginDomain);
        }
        if (m_protocolStarted) {
            TwProtocolManager::instance()->stop();
            m_protocolStarted = false;
        }
        if (m_volumesStarted) {
            // The volume is closed before the manager lets it go, so that its last change ids
            // and the database reach the disk.
            if (TwVolume* volume = TwVolumeManager::instance().getVolumeById(kVolumeId))
                if (auto* local = dynamic_cast<TwLocalVolume*>(volume))
                    local->close();
            TwVolumeManager::instance().stop();
            m_volumesStarted = false;
        }
        m_accounts.reset();
        if (m_storage) {
            TwStorageManager::instance()->unregisterProvider(u"local");
            m_storage = nullptr;
        }
        if (m_tasksStarted) {
            TwThreadTaskManager::instance()->stop();
            m_tasksStarted = false;
        }
    }

private:
    bool fail(const std::string& message) {
        std::fprintf(stderr, "loopback server: %s\n", message.c_str());
        TW_LOG_ERROR(s_log, "start failed: " << message);
        return false;
    }

    bool startParts(const std::string& data, const ServerOptions& options, LoopbackServerSettings& settings) {
        // Every listener of the configuration exists before it is read.
        TwProtocolManager* protocol = TwProtocolManager::instance();
        TwConnectionManager* manager = TwConnectionManager::instance();
        TwVolumeRelayServerConfig::instance();
        TwVolumeManager& volumes = TwVolumeManager::instance();
        TwConfigManager::instance().loadString(fromUtf8(engineConfiguration(data)), nullptr, false, false,
                                               TwConfigManager::LOCAL);
        TW_LOG_INFO(s_log, "loopback server starting in " << data);

        // Sessions, serving channels and query listeners call back on the default pool.
        TwThreadTaskManager::instance()->start();
        m_tasksStarted = true;

        m_storage = new TwLocalStorageProvider;
        m_storage->addFileServerPath(TwPath(fromUtf8(data + "/store")));
        TwStorageManager::instance()->registerProvider(m_storage);

        volumes.start();
        m_volumesStarted = true;
        auto* volume = dynamic_cast<TwLocalVolume*>(volumes.getVolumeById(kVolumeId));
        if (!volume)
            return fail("the server volume in " + data + "/volume did not open");

        m_accounts = std::make_unique<LoopbackAccounts>(*volume, kVolumeId, kHashAlgorithm);
        std::string error;
        const bool applied = m_accounts->apply(settings, error);
        settings.erasePasswords();
        if (!applied)
            return fail(error);
        TwAuthManager::instance()->addHandler(kTwServiceLoginDomain, m_accounts.get());
        TwProtoServerSupport::install(m_accounts.get());

        // The handshake's tasks run on the protocol manager's pool. The server knows its own
        // agent (the client role of this program) at its own version.
        protocol->start();
        m_protocolStarted = true;
        if (protocol->getCapabilityCount() == 0) {
            TwCapability agent;
            agent.setKey(TwProtocolManager::kAgentKey);
            agent.setName(protocol->getAgentName());
            agent.setVersion(protocol->getAgentVersion());
            protocol->addCapability(agent);
        }

        TwEventLoop::instance()->setNumThreads(2);
        TwEventLoop::instance()->open();
        m_loopOpen = true;
        manager->setCertificate(fromUtf8(absolute(options.cert)), fromUtf8(absolute(options.key)));
        manager->start();
        m_connectionsStarted = true;
        // Both acceptors on the loopback address only, each on a port the system chooses; the
        // clients use the TLS one.
        manager->setListenAddress(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
        manager->setSslListenAddress(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
        manager->listenForConnections();
        m_listening = true;
        m_port = manager->getListeningPort(true);
        if (m_port == 0)
            return fail("the TLS listener did not open");
        TW_LOG_INFO(s_log, "listening for TLS on 127.0.0.1:" << m_port);
        return true;
    }

    TwLocalStorageProvider* m_storage = nullptr;  // owned by the storage manager while registered
    std::unique_ptr<LoopbackAccounts> m_accounts;
    uint16_t m_port = 0;
    bool m_tasksStarted = false;
    bool m_volumesStarted = false;
    bool m_protocolStarted = false;
    bool m_loopOpen = false;
    bool m_connectionsStarted = false;
    bool m_listening = false;
};

}  // namespace

int runLoopbackServer(int argc, char** argv) {
    ServerOptions options;
    if (!parseOptions(argc, argv, options))
        return 2;
    LoopbackServerSettings settings;
    std::string error;
    if (!settings.read(absolute(options.config), error)) {
        std::fprintf(stderr, "loopback server: %s\n", error.c_str());
        return 1;
    }
    // The stop signals are read from a descriptor; blocked before any thread starts, so that
    // every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "loopback server: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    ACE::init();
    int status = 0;
    {
        Server server;
        if (server.start(options, settings)) {
            std::printf("%u\n", static_cast<unsigned>(server.port()));
            std::fflush(stdout);
            waitForStop(signals);
        } else {
            status = 1;
        }
        server.stop();
    }
    ::close(signals);
    TW_LOG_INFO(s_log, "loopback server stopped");
    ACE::fini();
    return status;
}
