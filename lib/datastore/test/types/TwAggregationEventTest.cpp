// Aggregation events, their fields and the event log: the standard fields, number fields, the
// text line, record round trips and the required fields.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "TwAggregationEvent.h"
#include "TwException.h"
#include "TwRecordTestSupport.h"
#include "TwTestSupport.h"

namespace {

using twtest::sub;

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t timestampOf(const TwAggregationEvent& event) {
    return std::stoll(toUtf8(event.getFields().at(2).getValue()));
}

using twtest::thrownMessage;

TEST(TwAggregationEvent, NamedEventStartsWithTheStandardFields) {
    const int64_t before = nowSeconds();
    TwAggregationEvent event(u"x");
    const int64_t after = nowSeconds();
    ASSERT_EQ(event.getFields().size(), 3u);
    EXPECT_EQ(event.getFields()[0].getKey(), u"vers");
    EXPECT_EQ(event.getFields()[0].getValue(), u"1");
    EXPECT_EQ(event.getFields()[1].getKey(), u"name");
    EXPECT_EQ(event.getFields()[1].getValue(), u"x");
    EXPECT_EQ(event.getFields()[2].getKey(), u"timestamp");
    EXPECT_GE(timestampOf(event), before);
    EXPECT_LE(timestampOf(event), after);

    EXPECT_TRUE(TwAggregationEvent().getFields().empty());
    EXPECT_EQ(TwAggregationEvent().toString(), u"\n");
}

TEST(TwAggregationEvent, TextLineJoinsFieldsWithTabsAndEndsWithALineFeed) {
    TwAggregationEvent event(u"x");
    event.addField(u"size", 0);
    const TwString stamp = event.getFields()[2].getValue();
    ASSERT_EQ(event.getFields().size(), 4u);
    EXPECT_EQ(event.toString(), u"vers=1\tname=x\ttimestamp=" + stamp + u"\tsize=0\n");

    // The same key twice stays twice, in order; texts go through as they are otherwise.
    TwAggregationEvent repeated;
    repeated.addField(u"k", u"a=b");
    repeated.addField(u"k", u"é€");
    repeated.addField(u"empty", nullptr);
    EXPECT_EQ(repeated.toString(), u"k=a=b\tk=é€\tempty=\n");
}

TEST(TwAggregationEvent, NumberFieldsArePlainDecimal) {
    struct Case {
        int64_t value;
        const char16_t* text;
    } cases[] = {
        {0, u"0"},
        {7, u"7"},
        {-42, u"-42"},
        {1000000, u"1000000"},
        {std::numeric_limits<int64_t>::max(), u"9223372036854775807"},
        {std::numeric_limits<int64_t>::min(), u"-9223372036854775808"},
    };
    for (const Case& c : cases) {
        TwAggregationEvent event;
        event.addField(u"n", c.value);
        ASSERT_EQ(event.getFields().size(), 1u);
        EXPECT_EQ(event.getFields()[0].getValue(), c.text) << c.value;
    }
    TwAggregationEvent other;
    other.addField(u"size", uint32_t(4000000000u));
    other.addField(u"delta", int16_t(-3));
    EXPECT_EQ(other.toString(), u"size=4000000000\tdelta=-3\n");
}

// A reporter's text (a peer's agent name, a file name) cannot end the line or add a field.
TEST(TwAggregationEvent, LineBreaksAndTabsInsideFieldsBecomeBlanks) {
    TwAggregationEvent event;
    event.addField(u"agent", u"evil\nname=forged\tuserid=0\r");
    event.addField(u"key\twith\ntab", u"v");
    const TwString line = event.toString();
    EXPECT_EQ(line, u"agent=evil name=forged userid=0 \tkey with tab=v\n");
    EXPECT_EQ(line.find(u'\n'), line.size() - 1);
    // The stored fields keep the texts as given.
    EXPECT_EQ(event.getFields()[0].getValue(), u"evil\nname=forged\tuserid=0\r");
}

TEST(TwAggregationEvent, RecordRoundTripKeepsTheStoredOrder) {
    TwAggregationEvent event(u"proxy_upload");
    event.addField(u"fileid", u"/tw/3/f/abc");
    event.addField(u"size", int64_t(-5));
    event.addField(u"fileid", u"again");
    TwRecord record;
    event.save(record);
    EXPECT_EQ(record.getObjectType().getTypeName(), u"TwAggregationEvent");
    const TwRecord list = sub(record, "event-elems");
    const TwRecord first = sub(list, "0000000000");
    EXPECT_EQ(first.getObjectType().getTypeName(), u"TwAggregationEventField");
    TwString key;
    EXPECT_EQ(first.get("f-key", key), 0);
    EXPECT_EQ(key, u"vers");

    TwAggregationEvent back;
    back.load(record);
    // The load neither adds the standard fields again nor reorders.
    ASSERT_EQ(back.getFields().size(), 6u);
    EXPECT_EQ(back.toString(), event.toString());

    // Created by type name from the record, as a nested field would be.
    TwRecord holder;
    holder.set("e", event, TwRecordField::KEEP_FLAGS);
    std::unique_ptr<TwObject> created;
    ASSERT_TRUE(holder.findField("e").getObject(created));
    auto* typed = dynamic_cast<TwAggregationEvent*>(created.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->toString(), event.toString());
}

TEST(TwAggregationEventField, ConstructionCopyAndRequiredFields) {
    TwAggregationEventField field(u"addr", u"10.0.0.1:443");
    TwAggregationEventField copy(field);
    TwAggregationEventField moved(std::move(copy));
    EXPECT_EQ(moved.getKey(), u"addr");
    EXPECT_EQ(moved.getValue(), u"10.0.0.1:443");
    EXPECT_EQ(TwAggregationEventField(nullptr, nullptr).getKey(), u"");
    EXPECT_EQ(TwAggregationEventField().getValue(), u"");

    TwRecord record;
    field.save(record);
    TwAggregationEventField back;
    back.load(record);
    EXPECT_EQ(back.getKey(), u"addr");
    EXPECT_EQ(back.getValue(), u"10.0.0.1:443");

    for (const char* key : {"f-key", "f-val"}) {
        TwRecord partial;
        if (std::string(key) != "f-key")
            partial.set("f-key", TwString(u"k"), TwRecordField::KEEP_FLAGS);
        if (std::string(key) != "f-val")
            partial.set("f-val", TwString(u"v"), TwRecordField::KEEP_FLAGS);
        TwAggregationEventField loaded;
        EXPECT_EQ(thrownMessage([&] { loaded.load(partial); }),
                  std::string("exchange of ") + key + " failed with status 2");
    }
    TwRecord wrongType;
    wrongType.set("f-key", int32_t(3), TwRecordField::KEEP_FLAGS);
    wrongType.set("f-val", TwString(u"v"), TwRecordField::KEEP_FLAGS);
    TwAggregationEventField loaded;
    EXPECT_EQ(thrownMessage([&] { loaded.load(wrongType); }), "exchange of f-key failed with status 1");
}

TEST(TwAggregationEvent, RecordWithoutTheListFailsToLoad) {
    TwRecord empty;
    TwAggregationEvent event;
    EXPECT_EQ(thrownMessage([&] { event.load(empty); }), "exchange of event-elems failed with status 2");
}

TEST(TwDatastoreEventLog, CollectsCopiesAndRoundTrips) {
    TwDatastoreEventLog log;
    EXPECT_TRUE(log.getEvents().empty());
    EXPECT_EQ(log.getFlags(), uint32_t(TwDatastoreObject::DEFAULT_FLAGS));

    TwAggregationEvent login(u"remote_vol_login");
    login.addField(u"addr", u"10.1.1.1");
    login.addField(u"userid", 12);
    log.addEvent(login);
    // The log holds a copy: later changes of the caller's event do not reach it.
    login.addField(u"late", u"1");
    log.addEvent(TwAggregationEvent(u"remote_vol_logout"));
    ASSERT_EQ(log.getEvents().size(), 2u);
    EXPECT_EQ(log.getEvents()[0].getFields().size(), 5u);

    log.setPath(TwDsId(u"/tw/1/eventlog"));
    TwRecord* record = log.getRecord(true);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getObjectType().getTypeName(), u"TwDatastoreEventLog");
    auto object = TwDatastoreObject::createFromRecord(record);
    auto* back = dynamic_cast<TwDatastoreEventLog*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getPath().getText(), u"/tw/1/eventlog");
    ASSERT_EQ(back->getEvents().size(), 2u);
    EXPECT_EQ(back->getEvents()[0].toString(), log.getEvents()[0].toString());
    EXPECT_EQ(back->getEvents()[1].toString(), log.getEvents()[1].toString());
    EXPECT_EQ(back->getEvents()[1].getFields()[1].getValue(), u"remote_vol_logout");

    // The base fields alone, without "events", do not load.
    TwDatastoreObject plain;
    plain.setPath(TwDsId(u"/tw/1/eventlog"));
    TwRecord baseOnly;
    plain.save(baseOnly);
    ASSERT_TRUE(baseOnly.findField("p").isValid());
    TwDatastoreEventLog loaded;
    EXPECT_EQ(thrownMessage([&] { loaded.load(baseOnly); }), "exchange of events failed with status 2");
}

}  // namespace
