// Record changes and capabilities.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "TwCapability.h"
#include "TwException.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordChanges.h"
#include "TwRecordExchange.h"
#include "TwRecordTestSupport.h"

namespace {

using twtest::loadError;

TEST(TwRecordChanges, SortedWithoutDuplicatesAndStoredAsAList) {
    TwRecordChanges changes;
    for (const char16_t* name : {u"b", u"B", u"a", u"b"})
        changes.add(name);
    EXPECT_EQ(changes.getFieldNames(), (std::vector<TwString>{u"B", u"a", u"b"}));
    EXPECT_TRUE(changes.contains(u"a"));
    EXPECT_FALSE(changes.contains(u"c"));

    TwRecord r;
    changes.save(r);
    EXPECT_EQ(r.getObjectType().getTypePathText(), u"TwRecordChanges");
    std::unique_ptr<TwObject> created;
    TwObjectManager::instance().createObject(created, r);
    auto* back = dynamic_cast<TwRecordChanges*>(created.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getFieldNames(), changes.getFieldNames());

    // A received list out of order still answers correctly.
    TwRecord unordered;
    unordered.set("fieldnames", std::vector<TwString>{u"z", u"a", u"z"}, 0);
    TwRecordChanges loaded;
    loaded.load(unordered);
    EXPECT_TRUE(loaded.contains(u"z"));
    EXPECT_EQ(loaded.getFieldNames(), (std::vector<TwString>{u"a", u"z"}));

    TwRecordChanges failed;
    EXPECT_EQ(loadError(failed, TwRecord()), u"exchange of fieldnames failed with status 2");
    TwRecord text;
    text.set("fieldnames", TwString(u"a"), 0);
    EXPECT_EQ(loadError(failed, text), u"exchange of fieldnames failed with status 1");
}

TwCapability capability() {
    TwCapability c;
    c.setKey(u"agent");
    c.setName(u"quillow");
    c.setVersion(TwVersion(4, 1, 2, 8, 20220301));
    c.setUpdateStatus(TwCapability::OPTIONAL);
    c.setHostInfo(u"linux");
    return c;
}

TEST(TwCapability, StoredFormAndComparison) {
    EXPECT_EQ(TwCapability().getUpdateStatus(), TwCapability::MANDATORY);
    const TwCapability c = capability();
    TwRecord r;
    TwCapability(c).save(r);
    uint8_t status = 9;
    EXPECT_EQ(r.get("update_status", status), 0);
    EXPECT_EQ(status, 1);
    TwRecord version(TwRecord::noStorage);
    EXPECT_EQ(r.get("version", version), 0);
    EXPECT_EQ(version.getObjectType().getTypePathText(), u"TwVersion");

    TwCapability back;
    back.load(r);
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.getHostInfo(), u"linux");
    EXPECT_EQ(back.getVersion().getBuildDate(), 20220301u);

    TwCapability other = c;
    other.setHostInfo(u"elsewhere");
    EXPECT_EQ(other, c) << "host information plays no part";
    other.setUpdateStatus(TwCapability::OK);
    EXPECT_NE(other, c);

    std::ostringstream s;
    s << c;
    EXPECT_EQ(s.str(), "{key='agent' name='quillow' version=4.1.2.8.0.20220301 update_status=1 host_info=linux}");
}

TEST(TwCapability, OptionalHostInfoAndRequiredFields) {
    TwCapability c = capability();
    c.setHostInfo(u"");
    TwRecord r;
    c.save(r);
    EXPECT_FALSE(r.findField("host_info").isValid()) << "an empty host_info is not written into a record without it";
    TwCapability back = capability();
    back.load(r);
    EXPECT_TRUE(back.getHostInfo().empty());

    TwRecord missing;
    missing.set("key", TwString(u"k"), 0);
    missing.set("name", TwString(u"n"), 0);
    TwVersion v(5, 2);
    missing.getOrAddField("version").setObject(v, 0);
    TwCapability failed;
    EXPECT_EQ(loadError(failed, missing), u"exchange of update_status failed with status 2");
    EXPECT_EQ(failed.getKey(), u"k") << "the fields before the failing one are loaded";
}

}  // namespace
