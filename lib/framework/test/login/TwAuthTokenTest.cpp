// The authentication token: copying, comparing, printing and its record form.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "TwAuthToken.h"
#include "TwException.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwValue.h"

namespace {

std::string printed(const TwAuthToken& t) {
    std::ostringstream s;
    s << t;
    return s.str();
}

TwAuthToken sample() {
    TwAuthToken t(u"example.com", u"Ann", 42, 4, u"10.0.0.9", u"desktop");
    t.setAgentHostInfo(u"linux 6.1");
    t.setRequestId(77);
    return t;
}

TEST(TwAuthToken, PrintedForm) {
    EXPECT_EQ(printed(TwAuthToken()),
              "{userid=0 display= roles=0 agent=(unknown) host_info=(unknown) ip=127.0.0.1}");
    TwAuthToken t = sample();
    t.userId = 0x80000001u;
    t.roles = 0xFFFFFFFFu;
    EXPECT_EQ(printed(t),
              "{userid=2147483649 display=Ann roles=4294967295 agent=desktop host_info=linux 6.1 ip=10.0.0.9}");
}

TEST(TwAuthToken, CopyAssignResetAndCompare) {
    const TwAuthToken b = sample();
    const TwAuthToken copy(b);
    EXPECT_EQ(copy.getRequestId(), 77);
    EXPECT_EQ(copy.agentHostInfo, u"linux 6.1");

    TwAuthToken a;
    a.setRequestId(5);
    a = b;
    EXPECT_EQ(a.getRequestId(), 5);
    EXPECT_EQ(printed(a), printed(b));
    a = a;
    EXPECT_EQ(printed(a), printed(b));

    a.reset();
    EXPECT_EQ(a.getDomain(), u"");
    EXPECT_EQ(a.getDisplayName(), u"");
    EXPECT_EQ(a.getUserId(), 0u);
    EXPECT_EQ(a.getRoles(), 0u);
    EXPECT_EQ(a.getRequestId(), 0);
    EXPECT_EQ(a.IPAddress, u"10.0.0.9");
    EXPECT_EQ(a.agentName, u"desktop");
    EXPECT_EQ(a.agentHostInfo, u"linux 6.1");

    TwAuthToken other = sample();
    other.setIPAddress(u"10.9.9.9");
    other.setAgentName(u"web");
    other.setAgentHostInfo(u"x");
    other.setRequestId(1);
    EXPECT_EQ(other, b);
    other.setDomain(u"EXAMPLE.com");
    EXPECT_NE(other, b);
    TwAuthToken roles = sample();
    roles.roles = 5;
    EXPECT_NE(roles, b);
}

TEST(TwAuthToken, RecordFormThroughTheFactory) {
    TwAuthToken t = sample();
    TwRecord r;
    t.save(r);
    EXPECT_EQ(r.getObjectType().getTypeName(), u"TwAuthToken");
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, r);
    auto* back = dynamic_cast<TwAuthToken*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(printed(*back), printed(t));
    EXPECT_EQ(back->getDomain(), u"example.com");
    EXPECT_EQ(back->getRequestId(), 0);

    // The ids travel as signed 32-bit numbers.
    int32_t stored = 0;
    t.userId = 0xFFFFFFFEu;
    TwRecord neg;
    t.save(neg);
    EXPECT_EQ(neg.get("userId", stored), 0);
    EXPECT_EQ(stored, -2);
}

TEST(TwAuthToken, LoadingMissingKeys) {
    const char* const keys[] = {"domain", "displayName", "userId", "roles", "IPAddress", "agentName", "agentHostInfo"};
    for (const char* missing : keys) {
        TwRecord r;
        TwAuthToken full = sample();
        full.save(r);
        // Rebuilt without the key.
        TwRecord partial;
        for (const char* k : keys) {
            if (std::string(k) == missing)
                continue;
            TwValue v;
            r.findField(k).getValue(v);
            partial.getOrAddField(k).setValue(v, TwRecordField::KEEP_FLAGS);
        }
        TwAuthToken t;
        if (std::string(missing) == "agentHostInfo") {
            t.load(partial);
            EXPECT_EQ(t.agentHostInfo, u"");
            EXPECT_EQ(t.agentName, u"desktop");
            continue;
        }
        try {
            t.load(partial);
            ADD_FAILURE() << missing;
        } catch (const TwRecordException& e) {
            EXPECT_EQ(toUtf8(e.getMessage()), std::string("exchange of ") + missing + " failed with status 2");
        }
    }
}

}  // namespace
