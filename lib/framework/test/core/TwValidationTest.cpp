#include <gtest/gtest.h>

#include <functional>

#include "TwConfig.h"
#include "TwConfigElement.h"
#include "TwConfigListener.h"
#include "TwConfigTestSupport.h"

namespace {

using A = TwAttrValueValidator;

// A listener with rules of its own, configured through a private manager.
class RuleListener : public TwConfigListener {
public:
    explicit RuleListener(const TwString& name = u"TwEventLoop") : TwConfigListener(name, false) {}
    void configure(TwConfigElement*) override { ++configured; }
    int configured = 0;
};

using RuleBuilder = std::function<void(RuleListener&)>;

void eventLoopRules(RuleListener& l) {
    l.addRule(l.requiredElement(u"event_loop", l.attributeValue(u"num_threads", A::KIND_INT, 0, A::GREATER_THAN)));
}

enum Outcome { PASSES, INVALID, ELEMENT_ERROR };

struct Case {
    const char* what;
    RuleBuilder rules;
    const char16_t* xml;
    Outcome outcome;
    const char16_t* message;  // full message of the exception
};

TEST(TwValidation, RulesOnATableOfConfigurations) {
    const RuleBuilder taskManager = [](RuleListener& l) {
        l.addRule(l.optionalElement(u"task_manager", l.attributeValue(u"num_threads", A::KIND_INT, 0, A::GREATER_THAN)));
    };
    auto intRule = [](int32_t cmp, int32_t expected) -> RuleBuilder {
        return [=](RuleListener& l) {
            l.addRule(l.requiredElement(u"e", l.attributeValue(u"n", A::KIND_INT, expected, cmp)));
        };
    };
    const Case cases[] = {
        {"event_loop missing", eventLoopRules, u"<c/>", INVALID,
         u"Elem /event_loop is required, (for context 'TwEventLoop')"},
        {"num_threads 0", eventLoopRules, u"<c><event_loop num_threads='0'/></c>", INVALID,
         u"Elem , attribute num_threads with value '[value int 0]' must be greater than '[value int 0]' (for context "
         u"'TwEventLoop')"},
        {"num_threads 4", eventLoopRules, u"<c><event_loop num_threads='4'/></c>", PASSES, nullptr},
        {"num_threads four", eventLoopRules, u"<c><event_loop num_threads='four'/></c>", ELEMENT_ERROR,
         u"Invalid num_threads value four\n"},
        {"num_threads absent", eventLoopRules, u"<c><event_loop/></c>", ELEMENT_ERROR,
         u"element: event_loop, required attribute not found: num_threads"},
        {"only the first child is examined", eventLoopRules,
         u"<c><event_loop num_threads='2'/><event_loop num_threads='0'/></c>", PASSES, nullptr},
        {"optional element absent", taskManager, u"<c/>", PASSES, nullptr},
        {"optional element present and bad", taskManager, u"<c><task_manager num_threads='-1'/></c>", INVALID,
         u"Elem , attribute num_threads with value '[value int -1]' must be greater than '[value int 0]' (for "
         u"context 'TwEventLoop')"},
        {"less than", intRule(A::LESS_THAN, 5), u"<c><e n='5'/></c>", INVALID,
         u"Elem , attribute n with value '[value int 5]' must be less than '[value int 5]' (for context "
         u"'TwEventLoop')"},
        {"less than passes", intRule(A::LESS_THAN, 5), u"<c><e n='4'/></c>", PASSES, nullptr},
        {"equal", intRule(A::EQUAL, 5), u"<c><e n='6'/></c>", INVALID,
         u"Elem , attribute n with value '[value int 6]' must be '[value int 5]' (for context 'TwEventLoop')"},
        {"not equal", intRule(A::NOT_EQUAL, 5), u"<c><e n='5'/></c>", INVALID,
         u"Elem , attribute n with value '[value int 5]' must not be '[value int 5]' (for context 'TwEventLoop')"},
        {"unknown comparison passes", intRule(7, 5), u"<c><e n='1'/></c>", PASSES, nullptr},
        {"text", [](RuleListener& l) { l.addRule(l.requiredElement(u"e", l.attributeValue(u"m", A::KIND_STRING, u"fast", A::EQUAL))); },
         u"<c><e m='slow'/></c>", INVALID,
         u"Elem , attribute m with value '[value string 'slow']' must be '[value string 'fast']' (for context "
         u"'TwEventLoop')"},
        {"boolean", [](RuleListener& l) { l.addRule(l.requiredElement(u"e", l.attributeValue(u"b", A::KIND_BOOL, true, A::EQUAL))); },
         u"<c><e b='false'/></c>", INVALID,
         u"Elem , attribute b with value '[value bool 0]' must be '[value bool 1]' (for context 'TwEventLoop')"},
        {"boolean unreadable", [](RuleListener& l) { l.addRule(l.requiredElement(u"e", l.attributeValue(u"b", A::KIND_BOOL, true, A::EQUAL))); },
         u"<c><e b='yes'/></c>", ELEMENT_ERROR, u"Boolean value required: b=\"yes\""},
        {"expected value of another type never fails",
         [](RuleListener& l) { l.addRule(l.requiredElement(u"e", l.attributeValue(u"n", A::KIND_INT, u"3", A::EQUAL))); },
         u"<c><e n='4'/></c>", PASSES, nullptr},
        {"unknown kind", [](RuleListener& l) { l.addRule(l.requiredElement(u"e", l.attributeValue(u"n", 5, 0, A::EQUAL))); },
         u"<c><e n='4'/></c>", INVALID, u"Unknown type for attribute validation: 5 (for context 'TwEventLoop')"},
        {"optional attribute absent", [](RuleListener& l) { l.addRule(l.requireElement(u"e")); l.addRule(l.optionalElement(u"e", l.optionalAttribute(u"z"))); },
         u"<c><e/></c>", PASSES, nullptr},
        {"required attribute empty", [](RuleListener& l) { l.addRule(l.requiredElement(u"e", l.requiredAttribute(u"z"))); },
         u"<c><e z=''/></c>", ELEMENT_ERROR, u"element: e, required attribute not found: z"},
        {"require element", [](RuleListener& l) { l.addRule(l.requireElement(u"a/b")); }, u"<c><a/></c>", INVALID,
         u"Elem /a/b is required, (for context 'TwEventLoop')"},
        {"allow element", [](RuleListener& l) { l.addRule(l.allowElement(u"a")); }, u"<c/>", PASSES, nullptr},
        {"disallowed element", [](RuleListener& l) { l.addRule(l.disallowElement(u"legacy")); }, u"<c><legacy/></c>",
         INVALID, u"Element legacy disallowed (for context 'default')"},
        {"disallowed element absent", [](RuleListener& l) { l.addRule(l.disallowElement(u"legacy")); }, u"<c/>",
         PASSES, nullptr},
        {"always fails", [](RuleListener& l) { l.addRule(l.alwaysFails()); }, u"<c/>", INVALID,
         u"always fails (for context 'default')"},
        {"rules run in order, first failure wins",
         [](RuleListener& l) { l.addRule(l.neverFails()); l.addRule(l.requireElement(u"x")); l.addRule(l.alwaysFails()); },
         u"<c/>", INVALID, u"Elem /x is required, (for context 'TwEventLoop')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuleListener listener;
        c.rules(listener);
        TwConfigManager mgr;
        twtest::LogCapture log("framework.validation", TW_LEVEL_UNDEFINED);
        try {
            mgr.loadString(c.xml, &listener, true, false, TwConfigManager::LOCAL);
            EXPECT_EQ(c.outcome, PASSES);
            EXPECT_EQ(listener.configured, 1);
        } catch (const TwInvalidConfigException& e) {
            EXPECT_EQ(c.outcome, INVALID);
            EXPECT_EQ(e.getMessage(), c.message) << toUtf8(e.getMessage());
            EXPECT_EQ(listener.configured, 0);
            EXPECT_EQ(twtest::countWith(log, " THROW: TwInvalidConfigException: " + toUtf8(c.message)), 1u) << twtest::joined(log);
        } catch (const TwConfigElementException& e) {
            EXPECT_EQ(c.outcome, ELEMENT_ERROR);
            const TwString& m = e.getMessage();
            EXPECT_EQ(m.substr(m.size() - std::char_traits<char16_t>::length(c.message) - 1),
                      TwString(c.message) + u")")
                << toUtf8(m);
            EXPECT_EQ(listener.configured, 0);
        }
    }
}

TEST(TwValidation, ValidationOffSkipsTheRules) {
    RuleListener listener;
    eventLoopRules(listener);
    TwConfigManager mgr;
    mgr.loadString(u"<c/>", &listener, false, false, TwConfigManager::LOCAL);
    EXPECT_EQ(listener.configured, 1);
}

}  // namespace
