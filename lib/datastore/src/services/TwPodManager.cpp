#include "TwPodManager.h"

#include <ostream>

#include "TwConfigElement.h"
#include "TwException.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.pod_manager");

namespace {

// The default pod is never connected to: pods stay disabled without configuration. The
// reserved ".invalid" names cannot resolve should anything try.
TwPodInfo defaultPod() {
    return TwPodInfo(TwPodManager::kDefaultPodName, TwServerAddress(u"public-proxy.default-pod.invalid", 0, false),
                     TwServerAddress(u"private-proxy.default-pod.invalid", 0, false));
}

}  // namespace

const char16_t* const TwPodManager::kDefaultPodName = u"default_pod";

std::ostream& operator<<(std::ostream& os, const TwPodInfo& pod) {
    return os << "<" << pod.getName() << ": public_proxy(" << pod.getPublicProxy().getText() << ") private_proxy("
              << pod.getPrivateProxy().getText() << ")>";
}

TwPodManager* TwPodManager::instance() {
    static std::once_flag once;
    static TwPodManager* manager = nullptr;
    // Never destroyed: remote volumes may still connect while the process exits.
    std::call_once(once, [] { manager = new TwPodManager(); });
    return manager;
}

TwPodManager::TwPodManager() : TwConfigListener(u"TwPodManager", true) {}

TwPodManager::~TwPodManager() = default;

void TwPodManager::configure(TwConfigElement* root) {
    std::lock_guard<std::mutex> g(m_lock);
    TwConfigElementPtr element;
    root->getChild(element, u"pod_manager", false);
    if (element) {
        element->getAttribute(m_localPod, u"local_pod", true);
        m_enabled = element->getBool(u"enable", false, false);
        TW_LOG_INFO(s_log, "local_pod is " << m_localPod);
        TwConfigElementList pods;
        element->getChildren(pods, u"pod", true);
        for (const TwConfigElementPtr& pod : pods) {
            TwString name;
            pod->getAttribute(name, u"name", true);
            const TwServerAddress publicProxy = readProxy(*pod, u"public_proxy");
            const TwServerAddress privateProxy = readProxy(*pod, u"private_proxy");
            if (m_pods.count(name))
                TW_THROW(s_log, TwConfigElementException(u"duplicate pod name: " + name));
            addPod(TwPodInfo(name, publicProxy, privateProxy));
        }
    } else {
        m_localPod = kDefaultPodName;
        TW_LOG_INFO(s_log, "local_pod is " << m_localPod);
        addPod(defaultPod());
    }
    TW_LOG_INFO(s_log, m_pods.size() << " pods configured.");
}

void TwPodManager::addPod(const TwPodInfo& pod) {
    // A default pod added by an earlier pass without configuration stays as it is.
    const TwPodInfo& added = m_pods.emplace(pod.getName(), pod).first->second;
    TW_LOG_INFO(s_log, "Added pod:" << added);
}

TwServerAddress TwPodManager::readProxy(TwConfigElement& pod, const TwString& childName) {
    TwConfigElementPtr proxy;
    pod.getChild(proxy, childName, true);
    TwString host;
    proxy->getAttribute(host, u"host", true);
    const int32_t port = proxy->getInt(u"port", true);
    const bool ssl = proxy->getBool(u"ssl", true);
    return TwServerAddress(host, static_cast<uint16_t>(port), ssl);
}

TwServerAddress TwPodManager::getProxy(const TwServerAddress& defaultAddress, const TwString& podName) {
    // The whole decision under the lock: a later configure pass may change the local pod while
    // remote volumes connect.
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_enabled || podName == m_localPod)
        return defaultAddress;
    const TwPodInfo* pod = lookup(podName);
    if (!pod)
        TW_THROW(s_log, TwConfigElementException(u"Connection error. No pod matching name: " + podName));
    return pod->getPrivateProxy();
}

const TwPodInfo* TwPodManager::findPod(const TwString& name) {
    std::lock_guard<std::mutex> g(m_lock);
    return lookup(name);
}

const TwPodInfo* TwPodManager::getLocalPod() {
    std::lock_guard<std::mutex> g(m_lock);
    return lookup(m_localPod);
}

const TwPodInfo* TwPodManager::lookup(const TwString& name) const {
    auto it = m_pods.find(name);
    return it == m_pods.end() ? nullptr : &it->second;
}
