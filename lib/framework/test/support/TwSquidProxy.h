#pragma once
// A real HTTP proxy for the tests: squid, started on 127.0.0.1 with a configuration of its own
// in a temporary folder, with two ports: one that lets every CONNECT through and one that asks
// for Basic authentication (its basic_ncsa_auth helper over a password file made here).
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "TwTestSupport.h"

namespace twtest {

class SquidProxy {
public:
    // Starts squid with one user and password; ready() tells whether it came up.
    SquidProxy(const std::string& user, const std::string& password);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    bool ready() const { return m_ready; }
    // Why squid is not ready.
    const std::string& problem() const { return m_problem; }
    uint16_t openPort() const { return m_openPort; }
    uint16_t authPort() const { return m_authPort; }
    // squid's access log so far (one line per request it served).
    std::string accessLog() const;

private:
    // A loopback port that is free now and outside the range handed out for port 0.
    static uint16_t unlikelyFreePort();
    // Starts squid on the chosen ports and waits until it accepts on both (or gives up).
    void start();
    void stop();

    TempDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_openPort = 0;
    uint16_t m_authPort = 0;
    bool m_ready = false;
    std::string m_problem;
};

}  // namespace twtest
