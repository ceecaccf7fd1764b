#pragma once
// The settings that every protocol channel uses during the handshake of a connection: the
// heartbeat interval a server hands to its clients, the password hash algorithm, the lifetime
// of the redirects a server hands out, this program's identity as a protocol agent, the table
// of the latest known client agent versions, and the worker pool on which the server side runs
// its handshake tasks (user lookup and authentication).
//
// Configuration (children of the root element, each optional):
//   <protocol heartbeat_interval="300" hash_algorithm="MD_5|SHA1" redirect_ttl="7"/>
//   <agent name="..." majorVersion="0" minorVersion="0" hostInfo=""/>
//   <capabilities><capability key="..." name="..." majorVersion="" minorVersion=""/>...
//   <task_manager num_threads="..."/>
// The hash algorithm "NONE" is refused: its digest is the same for every input, so any
// password would pass.
#include <cstdint>
#include <map>

#include "TwCapability.h"
#include "TwConfigListener.h"
#include "TwHash.h"
#include "TwLifecycle.h"
#include "TwString.h"
#include "TwTask.h"
#include "TwVersion.h"

class TwProtocolManager : public TwConfigListener, public TwLifecycleListener {
public:
    // The lowest heartbeat interval a server may hand out, in seconds.
    static constexpr uint32_t kMinHeartbeatInterval = 60;
    // The largest redirect lifetime in days whose seconds fit a signed 32-bit number.
    static constexpr int32_t kMaxRedirectTtlDays = 24855;
    // The agent part of every capability table key.
    static const char16_t* const kAgentKey;

    // The process's manager, created on first use.
    static TwProtocolManager* instance();

    // A manager with the default settings, registered with the configuration manager. The
    // process uses instance(); separate managers serve tests.
    TwProtocolManager();
    ~TwProtocolManager() override;
    TwProtocolManager(const TwProtocolManager&) = delete;
    TwProtocolManager& operator=(const TwProtocolManager&) = delete;

    void configure(TwConfigElement* root) override;

    // Each forwards to the worker pool.
    void initialize() override;
    void start() override;
    void stop() override;
    void cleanup() override;

    uint32_t getHeartbeatInterval() const { return m_heartbeatInterval; }
    // Seconds; -1 when a redirect holds for one connection only.
    int32_t getRedirectTtl() const { return m_redirectTtl; }
    // A TwHash algorithm code, as it travels in the hello response.
    int32_t getHashAlgorithm() const { return m_hashAlgorithm; }

    const TwString& getAgentName() const { return m_agentName; }
    const TwVersion& getAgentVersion() const { return m_agentVersion; }
    const TwString& getHostInfo() const { return m_hostInfo; }
    void setAgentName(const char16_t* name);
    void setAgentVersion(const TwVersion& version);
    void setHostInfo(const char16_t* hostInfo);

    // Files a copy under "tarnwick.agent|<name>", replacing an entry of that key.
    void addCapability(const TwCapability& capability);
    // True while the table holds the agent wildcard (name "*").
    bool hasAgentWildcard() const;
    // The latest version of the agent: true and the version copied out when known; true with
    // the output untouched while the wildcard is present; false when unknown.
    bool getLatestAgentVersion(const char16_t* agentName, TwVersion& version) const;
    size_t getCapabilityCount() const { return m_capabilities.size(); }

    // The pool that runs the server's handshake tasks.
    TwThreadTaskManager& getTaskManager() { return m_taskManager; }

    // The table key of an agent name.
    static TwString capabilityKey(const TwString& name);

private:
    uint32_t m_heartbeatInterval = 300;
    int32_t m_redirectTtl = 604800;
    int32_t m_hashAlgorithm = TwHash::HASH_MD5;
    TwString m_agentName = u"Quillow4_Windows";
    TwVersion m_agentVersion;
    TwString m_hostInfo;
    std::map<TwString, TwCapability> m_capabilities;
    TwThreadTaskManager m_taskManager{u"TwProtocolManager"};
};
