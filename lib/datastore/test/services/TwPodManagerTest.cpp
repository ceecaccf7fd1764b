// The pod manager: the default pod without configuration, configured pods, the local pod, the
// proxy choice and the configuration errors. Each test configures a manager of its own; the
// process-wide one is only looked at, so the tests do not depend on their order.
#include <gtest/gtest.h>

#include <string>

#include "TwConfig.h"
#include "TwException.h"
#include "TwPodManager.h"
#include "TwTestSupport.h"

namespace {

void configure(TwPodManager& manager, const TwString& xml) {
    TwConfigManager config;
    config.loadString(xml, &manager, false, false, TwConfigManager::LOCAL);
}

// The message of the configuration failure, or "(none)".
std::string configError(TwPodManager& manager, const TwString& xml) {
    try {
        configure(manager, xml);
    } catch (const TwConfigElementException& e) {
        return toUtf8(e.getMessage());
    }
    return "(none)";
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TwString proxies(const char16_t* publicHost, const char16_t* privateHost) {
    return TwString(u"<public_proxy host='") + publicHost + u"' port='443' ssl='true'/><private_proxy host='" +
           privateHost + u"' port='8443' ssl='false'/>";
}

TwString pod(const char16_t* name, const char16_t* privateHost = u"10.0.0.9") {
    return TwString(u"<pod name='") + name + u"'>" + proxies(u"pub.example.com", privateHost) + u"</pod>";
}

const TwServerAddress kDefault(u"relay.example.com", 4433, true);

TEST(TwServerAddress, TextFollowsHostAndPort) {
    EXPECT_EQ(TwServerAddress().getText(), u":0");
    TwServerAddress a(u"h.example", 65535, true);
    EXPECT_EQ(a.getText(), u"h.example:65535");
    TwServerAddress b;
    b = a;
    EXPECT_EQ(b, a);
    EXPECT_EQ(b.getText(), u"h.example:65535");
    EXPECT_TRUE(b.getSsl());
    EXPECT_NE(TwServerAddress(u"h.example", 65535, false), a);
}

TEST(TwPodManager, WithoutConfigurationOneDefaultPodAndNoRouting) {
    twtest::MessageCapture log("datastore.pod_manager", TW_LEVEL_INFO);
    TwPodManager manager;
    configure(manager, u"<config/>");

    const TwPodInfo* pod = manager.findPod(u"default_pod");
    ASSERT_NE(pod, nullptr);
    EXPECT_EQ(manager.getLocalPod(), pod);
    EXPECT_EQ(pod->getPrivateProxy().getPort(), 0);
    EXPECT_FALSE(pod->getPrivateProxy().getSsl());
    EXPECT_EQ(pod->getPublicProxy().getPort(), 0);
    for (const char16_t* name : {u"default_pod", u"pod1", u""}) {
        const TwServerAddress chosen = manager.getProxy(kDefault, name);
        EXPECT_EQ(chosen, kDefault);
        EXPECT_EQ(chosen.getText(), u"relay.example.com:4433");
    }

    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "local_pod is default_pod");
    EXPECT_EQ(messages[1], "Added pod:<default_pod: public_proxy(" + toUtf8(pod->getPublicProxy().getText()) +
                               ") private_proxy(" + toUtf8(pod->getPrivateProxy().getText()) + ")>");
    EXPECT_EQ(messages[2], "1 pods configured.");
}

TEST(TwPodManager, ConfiguredPodsAndTheirProxies) {
    twtest::MessageCapture log("datastore.pod_manager", TW_LEVEL_INFO);
    TwPodManager manager;
    configure(manager, u"<config><pod_manager local_pod='pod1' enable='true'>" + pod(u"pod1", u"10.0.0.1") +
                           u"<pod name='pod2'><public_proxy host='p2.example.com' port='444' ssl='false'/>"
                           u"<private_proxy host='10.0.0.2' port='9443' ssl='true'/></pod>"
                           u"</pod_manager></config>");
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "local_pod is pod1");
    EXPECT_EQ(messages[1], "Added pod:<pod1: public_proxy(pub.example.com:443) private_proxy(10.0.0.1:8443)>");
    EXPECT_EQ(messages[2], "Added pod:<pod2: public_proxy(p2.example.com:444) private_proxy(10.0.0.2:9443)>");
    EXPECT_EQ(messages[3], "2 pods configured.");

    const TwPodInfo* local = manager.getLocalPod();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->getName(), u"pod1");
    EXPECT_EQ(local, manager.findPod(u"pod1"));
    const TwPodInfo* other = manager.findPod(u"pod2");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->getPublicProxy(), TwServerAddress(u"p2.example.com", 444, false));
    EXPECT_EQ(&other->getEndpoint(), &other->getPublicProxy()) << "clients are sent to the public proxy";
    EXPECT_EQ(manager.findPod(u"Pod2"), nullptr) << "names match exactly";

    // The local pod is reached directly, another pod through its private proxy.
    EXPECT_EQ(manager.getProxy(kDefault, u"pod1"), kDefault);
    const TwServerAddress viaProxy = manager.getProxy(kDefault, u"pod2");
    EXPECT_EQ(viaProxy.getHost(), u"10.0.0.2");
    EXPECT_EQ(viaProxy.getPort(), 9443);
    EXPECT_TRUE(viaProxy.getSsl());
    EXPECT_EQ(viaProxy.getText(), u"10.0.0.2:9443");
    log.clear();
    for (const char16_t* unknown : {u"POD2", u"pod3"}) {
        try {
            manager.getProxy(kDefault, unknown);
            ADD_FAILURE() << "no exception for " << toUtf8(unknown);
        } catch (const TwConfigElementException& e) {
            EXPECT_EQ(e.getMessage(), u"Connection error. No pod matching name: " + TwString(unknown));
        }
    }
    EXPECT_EQ(log.messages().size(), 2u) << "each throw is logged";

}

TEST(TwPodManager, LocalPodOutsideTheConfiguredOnes) {
    TwPodManager manager;
    configure(manager, u"<config><pod_manager local_pod='here' enable='true'>" + pod(u"there") +
                           u"</pod_manager></config>");
    EXPECT_EQ(manager.getLocalPod(), nullptr);
    EXPECT_EQ(manager.getProxy(kDefault, u"here"), kDefault);
    EXPECT_EQ(manager.getProxy(kDefault, u"there").getHost(), u"10.0.0.9");
}

TEST(TwPodManager, DisabledPodsAlwaysGiveTheDefaultAddress) {
    twtest::MessageCapture log("datastore.pod_manager", TW_LEVEL_INFO);
    for (const char16_t* enable : {u"", u" enable='false'"}) {
        TwPodManager manager;
        configure(manager, TwString(u"<config><pod_manager local_pod='a'") + enable + u">" + pod(u"a") + pod(u"b") +
                               u"</pod_manager></config>");
        EXPECT_NE(manager.findPod(u"b"), nullptr);
        EXPECT_EQ(manager.getProxy(kDefault, u"b"), kDefault);
        EXPECT_EQ(manager.getProxy(kDefault, u"unknown"), kDefault);
    }
    EXPECT_EQ(log.messages().back(), "2 pods configured.");
}

TEST(TwPodManager, PortKeepsItsLowSixteenBits) {
    TwPodManager manager;
    configure(manager, u"<config><pod_manager local_pod='a' enable='true'><pod name='b'>"
                       u"<public_proxy host='h' port='65537' ssl='false'/>"
                       u"<private_proxy host='h' port='70000' ssl='false'/></pod></pod_manager></config>");
    EXPECT_EQ(manager.findPod(u"b")->getPublicProxy().getPort(), 1);
    EXPECT_EQ(manager.getProxy(kDefault, u"b").getPort(), 70000 - 65536);
}

TEST(TwPodManager, ConfigurationErrors) {
    const TwString good = proxies(u"h", u"h");
    struct Case {
        TwString xml;
        std::string message;  // the element error's own text
    } cases[] = {
        {u"<pod_manager enable='true'>" + pod(u"a") + u"</pod_manager>",
         "element: pod_manager, required attribute not found: local_pod"},
        {u"<pod_manager local_pod='a'/>", "Error, required element not found:pod"},
        {u"<pod_manager local_pod='a'><pod>" + good + u"</pod></pod_manager>",
         "element: pod, required attribute not found: name"},
        {u"<pod_manager local_pod='a'><pod name=''>" + good + u"</pod></pod_manager>",
         "element: pod, required attribute not found: name"},
        {u"<pod_manager local_pod='a'><pod name='a'><public_proxy host='h' port='1' ssl='true'/></pod></pod_manager>",
         "Error, required element not found:private_proxy"},
        {u"<pod_manager local_pod='a'><pod name='a'><private_proxy host='h' port='1' ssl='true'/></pod>"
         u"</pod_manager>",
         "Error, required element not found:public_proxy"},
        {u"<pod_manager local_pod='a'><pod name='a'><public_proxy port='1' ssl='true'/>"
         u"<private_proxy host='h' port='1' ssl='true'/></pod></pod_manager>",
         "element: public_proxy, required attribute not found: host"},
        {u"<pod_manager local_pod='a'><pod name='a'><public_proxy host='h' ssl='true'/>"
         u"<private_proxy host='h' port='1' ssl='true'/></pod></pod_manager>",
         "element: public_proxy, required attribute not found: port"},
        {u"<pod_manager local_pod='a'><pod name='a'><public_proxy host='h' port='1' ssl='true'/>"
         u"<private_proxy host='h' port='1'/></pod></pod_manager>",
         "element: private_proxy, required attribute not found: ssl"},
        {u"<pod_manager local_pod='a'><pod name='a'><public_proxy host='h' port='x' ssl='true'/>"
         u"<private_proxy host='h' port='1' ssl='true'/></pod></pod_manager>",
         "Invalid port value x\n"},
        {u"<pod_manager local_pod='a'><pod name='a'><public_proxy host='h' port='1' ssl='yes'/>"
         u"<private_proxy host='h' port='1' ssl='true'/></pod></pod_manager>",
         "Boolean value required: ssl=\"yes\""},
        {u"<pod_manager local_pod='a' enable='1'>" + pod(u"a") + u"</pod_manager>",
         "Boolean value required: enable=\"1\""},
    };
    for (const Case& c : cases) {
        TwPodManager manager;
        const std::string message = configError(manager, u"<config>" + c.xml + u"</config>");
        EXPECT_TRUE(endsWith(message, " (" + c.message + ")")) << message;
    }
}

TEST(TwPodManager, DuplicateNamesStopTheConfiguration) {
    TwPodManager manager;
    EXPECT_EQ(configError(manager, u"<config><pod_manager local_pod='a' enable='true'>" + pod(u"a", u"first") +
                                       pod(u"a", u"second") + pod(u"c") + u"</pod_manager></config>"),
              "duplicate pod name: a");
    ASSERT_NE(manager.findPod(u"a"), nullptr);
    EXPECT_EQ(manager.findPod(u"a")->getPrivateProxy().getHost(), u"first") << "the first pod stays";
    EXPECT_EQ(manager.findPod(u"c"), nullptr) << "the rest is not read";
}

TEST(TwPodManager, ASecondPassAddsToThePods) {
    TwPodManager manager;
    configure(manager, u"<config><pod_manager local_pod='a' enable='true'>" + pod(u"a", u"first") +
                           u"</pod_manager></config>");
    const TwPodInfo* first = manager.findPod(u"a");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(configError(manager, u"<config><pod_manager local_pod='b' enable='true'>" + pod(u"b") +
                                       pod(u"a", u"again") + u"</pod_manager></config>"),
              "duplicate pod name: a");
    EXPECT_EQ(manager.findPod(u"a"), first) << "pods handed out stay valid";
    EXPECT_EQ(first->getPrivateProxy().getHost(), u"first");
    ASSERT_NE(manager.findPod(u"b"), nullptr);
    EXPECT_EQ(manager.getLocalPod(), manager.findPod(u"b"));
    EXPECT_EQ(manager.getProxy(kDefault, u"a").getHost(), u"first");
}

TEST(TwPodManager, OneProcessWideManager) {
    TwPodManager* manager = TwPodManager::instance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager, TwPodManager::instance());
    EXPECT_EQ(manager->getName(), u"TwPodManager");
}

}  // namespace
