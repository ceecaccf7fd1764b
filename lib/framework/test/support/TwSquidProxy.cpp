#include "TwSquidProxy.h"

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <random>
#include <thread>

#include "TwSocketTestSupport.h"

namespace twtest {

namespace {

const char kSquid[] = "/usr/sbin/squid";
const char kBasicHelper[] = "/usr/lib/squid/basic_ncsa_auth";

}  // namespace

SquidProxy::SquidProxy(const std::string& user, const std::string& password) {
    if (::access(kSquid, X_OK) != 0 || ::access(kBasicHelper, X_OK) != 0) {
        m_problem = "squid or its basic_ncsa_auth helper is not installed";
        return;
    }
    // squid drops to its own user when started as root; that user must reach the folder.
    ::chmod(m_dir.path().c_str(), 0777);
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), "$1$quillow$", &data);
    if (!hash || hash[0] == '*') {
        m_problem = "crypt(3) cannot make an MD5 password hash";
        return;
    }
    writeFile(m_dir.file("passwd"), user + ":" + hash + "\n");
    ::chmod(m_dir.file("passwd").c_str(), 0644);

    // Ports that other tests running at the same time can take as well are a race between
    // choosing one and squid binding it. So squid gets ports below the range the system hands
    // out for port 0, counts as ready only once its own log says it accepts on both, and is
    // started again on other ports when one was taken meanwhile.
    for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) {
        if (attempt > 0)
            stop();
        m_openPort = unlikelyFreePort();
        do
            m_authPort = unlikelyFreePort();
        while (m_authPort == m_openPort);
        start();
    }
}

uint16_t SquidProxy::unlikelyFreePort() {
    static std::mt19937 random(static_cast<unsigned>(std::random_device{}()) ^ static_cast<unsigned>(::getpid()));
    for (;;) {
        const uint16_t port = static_cast<uint16_t>(20000 + random() % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free)
            return port;
    }
}

void SquidProxy::start() {
    m_problem.clear();
    const std::string d = m_dir.path();
    ::unlink(m_dir.file("cache.log").c_str());
    writeFile(m_dir.file("squid.conf"),
              "http_port 127.0.0.1:" + std::to_string(m_openPort) + " name=open\n" +
              "http_port 127.0.0.1:" + std::to_string(m_authPort) + " name=auth\n" +
              "pid_filename " + d + "/squid.pid\n"
              "cache_log " + d + "/cache.log\n"
              "access_log stdio:" + d + "/access.log\n"
              "coredump_dir " + d + "\n"
              "cache deny all\n"
              "cache_mem 8 MB\n"
              "cache_effective_user proxy\n"
              "visible_hostname quillow-test\n"
              "dns_nameservers 127.0.0.1\n"
              "pinger_enable off\n"
              "shutdown_lifetime 0 seconds\n"
              "auth_param basic program " + std::string(kBasicHelper) + " " + d + "/passwd\n"
              "auth_param basic children 1 startup=1 idle=1\n"
              "auth_param basic realm quillow-test\n"
              "acl openport myportname open\n"
              "acl authed proxy_auth REQUIRED\n"
              "http_access allow openport\n"
              "http_access allow authed\n"
              "http_access deny all\n");

    // posix_spawn, not fork: the test program has threads of its own.
    const std::string conf = m_dir.file("squid.conf");
    const std::string out = m_dir.file("squid.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char* const argv[] = {const_cast<char*>(kSquid), const_cast<char*>("-N"), const_cast<char*>("-f"),
                          const_cast<char*>(conf.c_str()), nullptr};
    const int rc = ::posix_spawn(&m_pid, kSquid, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = -1;
        m_problem = "squid could not be started";
        return;
    }
    const std::string openLine = "Accepting HTTP Socket connections at ";
    const std::string openAt = "local=127.0.0.1:" + std::to_string(m_openPort) + " ";
    const std::string authAt = "local=127.0.0.1:" + std::to_string(m_authPort) + " ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_problem = "squid exited at start: " + readFile(m_dir.file("squid.out")) + readFile(m_dir.file("cache.log"));
            return;
        }
        const std::string log = fileExists(m_dir.file("cache.log")) ? readFile(m_dir.file("cache.log")) : "";
        if (log.find(openLine) != std::string::npos && log.find(openAt) != std::string::npos &&
            log.find(authAt) != std::string::npos) {
            m_ready = true;
            return;
        }
        if (log.find("FATAL") != std::string::npos || log.find("commBind") != std::string::npos) {
            m_problem = "squid could not open its ports: " + log;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_problem = "squid did not open its ports within 20 s: " + readFile(m_dir.file("cache.log"));
}

void SquidProxy::stop() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

SquidProxy::~SquidProxy() { stop(); }

std::string SquidProxy::accessLog() const {
    return fileExists(m_dir.file("access.log")) ? readFile(m_dir.file("access.log")) : std::string();
}

}  // namespace twtest
