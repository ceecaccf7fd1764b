#include "TwProtocolManager.h"

#include <mutex>
#include <string>

#include "TwConfigElement.h"
#include "TwException.h"
#include "TwHash.h"
#include "TwLog.h"
#include "TwOSVersionChecker.h"

TW_LOG_CATEGORY(s_log, "framework.protochannel");

const char16_t* const TwProtocolManager::kAgentKey = u"tarnwick.agent";

TwProtocolManager* TwProtocolManager::instance() {
    static std::once_flag once;
    static TwProtocolManager* manager = nullptr;
    // Never destroyed: channels torn down at exit may still read the settings.
    std::call_once(once, [] { manager = new TwProtocolManager(); });
    return manager;
}

TwProtocolManager::TwProtocolManager()
    : TwConfigListener(u"TwProtocolManager", true),
      TwLifecycleListener(u"TwProtocolManager"),
      m_hostInfo(TwOSVersionChecker::getVersionString()) {}

TwProtocolManager::~TwProtocolManager() = default;

void TwProtocolManager::initialize() { m_taskManager.initialize(); }
void TwProtocolManager::start() { m_taskManager.start(); }
void TwProtocolManager::stop() { m_taskManager.stop(); }
void TwProtocolManager::cleanup() { m_taskManager.cleanup(); }

void TwProtocolManager::configure(TwConfigElement* root) {
    TwConfigElementPtr protocol;
    root->getChild(protocol, u"protocol", false);
    if (protocol) {
        m_heartbeatInterval = static_cast<uint32_t>(protocol->getInt(u"heartbeat_interval", false, 300));
        TW_LOG_INFO(s_log, "Setting heartbeat interval to " << m_heartbeatInterval << " seconds");
        if (m_heartbeatInterval < kMinHeartbeatInterval) {
            TW_LOG_ERROR(s_log, "Invalid heartbeat interval - below minimum allowed value of " << kMinHeartbeatInterval);
            TW_THROW(s_log, TwInvalidConfigException(u"bad heartbeat interval", u"default"));
        }

        TwString algorithm;
        protocol->getAttribute(algorithm, u"hash_algorithm", false, u"");
        if (!algorithm.empty()) {
            int32_t code;
            if (algorithm == u"MD_5") {
                code = TwHash::HASH_MD5;
            } else if (algorithm == u"SHA1") {
                code = TwHash::HASH_SHA1;
            } else if (algorithm == u"SIMPLE") {
                TW_LOG_ERROR(s_log, "'SIMPLE' hash algorithm no longer supported - defaulting to MD5");
                algorithm = u"MD_5";
                code = TwHash::HASH_MD5;
            } else {
                // "NONE" lands here too: a constant digest would accept any password.
                TW_LOG_ERROR(s_log, "Bad hash algorithm: " << algorithm);
                TW_THROW(s_log, TwInvalidConfigException(u"bad hash algorithm", u"default"));
            }
            m_hashAlgorithm = code;
            TW_LOG_INFO(s_log, "Using password hash algorithm: " << algorithm);
        }

        int32_t days = protocol->getInt(u"redirect_ttl", false, 7);
        if (days > kMaxRedirectTtlDays) {
            TW_THROW(s_log, TwInvalidConfigException(u"Invalid Redirect TTL: " + fromUtf8(std::to_string(days)) +
                                                         u" Value must be <= " + fromUtf8(std::to_string(kMaxRedirectTtlDays)) +
                                                         u" days",
                                                     u"default"));
        }
        m_redirectTtl = days < 0 ? -1 : days * 86400;
    }

    TwConfigElementPtr agent;
    root->getChild(agent, u"agent", false);
    if (agent) {
        agent->getAttribute(m_agentName, u"name", true);
        TW_LOG_INFO(s_log, "Using agent name: " << m_agentName);
        int32_t major = agent->getInt(u"majorVersion", false, 0);
        int32_t minor = agent->getInt(u"minorVersion", false, 0);
        m_agentVersion = TwVersion(static_cast<uint8_t>(major), static_cast<uint8_t>(minor));
        TW_LOG_INFO(s_log, "Using agent major version: " << major);
        TW_LOG_INFO(s_log, "Using agent minor version: " << minor);
        agent->getAttribute(m_hostInfo, u"hostInfo", false, u"");
    }

    TwConfigElementPtr capabilities;
    root->getChild(capabilities, u"capabilities", false);
    if (capabilities) {
        TwConfigElementList list;
        capabilities->getChildren(list, u"capability", false);
        for (const TwConfigElementPtr& element : list) {
            TwString key;
            element->getAttribute(key, u"key", true);
            if (key == u"tarnwick.protocol")
                continue;
            TwString name;
            element->getAttribute(name, u"name", false, u"");
            TwCapability capability;
            capability.setKey(key);
            capability.setName(name);
            capability.setVersion(TwVersion(static_cast<uint8_t>(element->getInt(u"majorVersion", false, 0)),
                                            static_cast<uint8_t>(element->getInt(u"minorVersion", false, 0))));
            capability.setUpdateStatus(TwCapability::OK);
            addCapability(capability);
        }
    }

    TwConfigElementPtr taskManager;
    root->getChild(taskManager, u"task_manager", false);
    if (taskManager)
        m_taskManager.setNumThreads(taskManager->getInt(u"num_threads", true));
}

void TwProtocolManager::setAgentName(const char16_t* name) { m_agentName = name ? name : u""; }
void TwProtocolManager::setAgentVersion(const TwVersion& version) { m_agentVersion = version; }
void TwProtocolManager::setHostInfo(const char16_t* hostInfo) { m_hostInfo = hostInfo ? hostInfo : u""; }

TwString TwProtocolManager::capabilityKey(const TwString& name) { return TwString(kAgentKey) + u"|" + name; }

void TwProtocolManager::addCapability(const TwCapability& capability) {
    m_capabilities[capabilityKey(capability.getName())] = capability;
    TW_LOG_INFO(s_log, "Adding capability key=" << capability.getKey() << " name=" << capability.getName()
                                                << " version=" << static_cast<unsigned>(capability.getVersion().getMajor())
                                                << "." << static_cast<unsigned>(capability.getVersion().getMinor()));
}

bool TwProtocolManager::hasAgentWildcard() const { return m_capabilities.count(capabilityKey(u"*")) != 0; }

bool TwProtocolManager::getLatestAgentVersion(const char16_t* agentName, TwVersion& version) const {
    if (hasAgentWildcard())
        return true;
    auto it = m_capabilities.find(capabilityKey(agentName ? agentName : u""));
    if (it == m_capabilities.end())
        return false;
    version = it->second.getVersion();
    return true;
}
