#pragma once
// The pods of the service and the proxies through which they are reached.
//
// The service's servers are grouped into pods. The pod manager knows the pod of this process
// (the local pod) and, for each configured pod, its public proxy (where clients are sent) and
// its private proxy (through which a server reaches that pod). A remote volume asks getProxy on
// every connect; the server's hello handling redirects a client whose volume lives in another
// configured pod to that pod's public proxy.
//
// Configuration, a child of the root:
//     <pod_manager local_pod="pod1" enable="true">
//         <pod name="pod1">
//             <public_proxy host="p1.example.com" port="443" ssl="true"/>
//             <private_proxy host="10.0.0.1" port="8443" ssl="false"/>
//         </pod>
//     </pod_manager>
// local_pod is required, enable defaults to false; at least one pod, each with a unique name and
// both proxies, each proxy with host, port (kept as its low 16 bits) and ssl. Without the element
// the manager holds one default pod ("default_pod") whose proxies are never connected to, and
// pods stay disabled: getProxy then returns the address it is given.
//
// Pods are only ever added (a second configure pass adds to them), so the pod pointers handed
// out stay valid until the process ends.
#include <iosfwd>
#include <map>
#include <mutex>

#include "TwConfigListener.h"
#include "TwServerAddress.h"
#include "TwString.h"

class TwConfigElement;

class TwPodInfo {
public:
    TwPodInfo() = default;
    TwPodInfo(const TwString& name, const TwServerAddress& publicProxy, const TwServerAddress& privateProxy)
        : m_name(name), m_publicProxy(publicProxy), m_privateProxy(privateProxy) {}

    const TwString& getName() const { return m_name; }
    // Where clients of the pod are sent.
    const TwServerAddress& getPublicProxy() const { return m_publicProxy; }
    // Through which a server reaches the pod.
    const TwServerAddress& getPrivateProxy() const { return m_privateProxy; }
    // The endpoint a client is redirected to: the public proxy.
    const TwServerAddress& getEndpoint() const { return m_publicProxy; }

private:
    TwString m_name;
    TwServerAddress m_publicProxy;
    TwServerAddress m_privateProxy;
};

// "<name: public_proxy(host:port) private_proxy(host:port)>".
std::ostream& operator<<(std::ostream& os, const TwPodInfo& pod);

class TwPodManager : public TwConfigListener {
public:
    // The name of the pod that stands in when no pod_manager element is configured.
    static const char16_t* const kDefaultPodName;

    // The process's manager, created on first use and never destroyed.
    static TwPodManager* instance();

    // Disabled, no local pod, no pods; registered with the configuration manager. The process
    // uses instance(); separate managers serve tests.
    TwPodManager();
    ~TwPodManager() override;

    // Reads the pod_manager element of the root (see above). A failure throws
    // TwConfigElementException; the pods added before it stay.
    void configure(TwConfigElement* root) override;

    // The address to connect to for a volume of the pod: while pods are enabled and the pod is
    // not the local pod, the pod's private proxy; otherwise the default address. A pod that is
    // not configured throws TwConfigElementException
    // "Connection error. No pod matching name: <name>" while pods are enabled.
    TwServerAddress getProxy(const TwServerAddress& defaultAddress, const TwString& podName);
    // The pod of that name (exact comparison), or null.
    const TwPodInfo* findPod(const TwString& name);
    // The pod named as the local pod, or null.
    const TwPodInfo* getLocalPod();

private:
    // The proxy of the required child element; host, port and ssl are required.
    static TwServerAddress readProxy(TwConfigElement& pod, const TwString& childName);
    // Under the lock.
    const TwPodInfo* lookup(const TwString& name) const;
    void addPod(const TwPodInfo& pod);

    std::mutex m_lock;
    bool m_enabled = false;
    TwString m_localPod;
    std::map<TwString, TwPodInfo> m_pods;
};
