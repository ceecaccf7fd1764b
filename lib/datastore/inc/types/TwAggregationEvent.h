#pragma once
// Aggregation events: named bags of text fields that components report to the
// event-aggregation (metrics) server, and the datastore object that collects them.
//
// TwAggregationEvent keeps its fields as an ordered list of key/value pairs; the same key may
// appear more than once. An event made with a name starts with "vers" = "1", "name" = the name
// and "timestamp" = the seconds since 1970-01-01 00:00 UTC. The platform monitor agent sends an
// event as the one text line of toString.
//
// Stored fields (all required, field flag 128):
//     TwAggregationEventField  "f-key"        text                      the field's name
//                              "f-val"        text                      its value, always text
//     TwAggregationEvent       "event-elems"  list of fields            in the order added
//     TwDatastoreEventLog      base fields, then
//                              "events"       list of events            oldest first
//
// The types hold their lists and elements by value; adding copies. None of them locks.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwObject.h"
#include "TwString.h"

class TwAggregationEventField : public TwObject {
public:
    TwAggregationEventField() = default;
    // A null text gives the empty text.
    TwAggregationEventField(const char16_t* key, const char16_t* value);
    TwAggregationEventField(const TwAggregationEventField&) = default;
    TwAggregationEventField(TwAggregationEventField&&) = default;
    TwAggregationEventField& operator=(const TwAggregationEventField&) = default;
    TwAggregationEventField& operator=(TwAggregationEventField&&) = default;
    ~TwAggregationEventField() override;

    const TwString& getKey() const { return m_key; }
    const TwString& getValue() const { return m_value; }

    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_key;
    TwString m_value;
};

class TwAggregationEvent : public TwObject {
public:
    using Fields = std::vector<TwAggregationEventField>;

    // An empty list: what the object factory builds before a load.
    TwAggregationEvent() = default;
    // The three standard fields "vers", "name" and "timestamp" (now), in that order.
    explicit TwAggregationEvent(const char16_t* name);
    TwAggregationEvent(const TwAggregationEvent&) = default;
    TwAggregationEvent(TwAggregationEvent&&) = default;
    TwAggregationEvent& operator=(const TwAggregationEvent&) = default;
    TwAggregationEvent& operator=(TwAggregationEvent&&) = default;
    ~TwAggregationEvent() override;

    // Appends a field (null texts are empty).
    void addField(const char16_t* key, const char16_t* value);
    // Appends a field whose value is the number in decimal ("-" for negative values).
    void addField(const char16_t* key, int64_t value);
    // Any other integer (an int literal, an unsigned size) goes through the 64-bit form.
    template <class N, std::enable_if_t<std::is_integral<N>::value && !std::is_same<N, bool>::value &&
                                            !std::is_same<N, int64_t>::value,
                                        int> = 0>
    void addField(const char16_t* key, N value) {
        addField(key, static_cast<int64_t>(value));
    }

    const Fields& getFields() const { return m_fields; }

    // The event's line: key "=" value for every field in order, one tab between two fields, and
    // one line feed at the end. A line feed, carriage return or tab inside a key or a value is
    // written as a blank, so a field can neither end the line nor add a field to it.
    TwString toString() const;

    void exchange(TwRecordExchange& ex) override;

private:
    Fields m_fields;
};

class TwDatastoreEventLog : public TwDatastoreObject {
public:
    using Events = std::vector<TwAggregationEvent>;

    // An empty log; the base fields keep their defaults.
    TwDatastoreEventLog();
    ~TwDatastoreEventLog() override;

    // Appends a copy of the event.
    void addEvent(const TwAggregationEvent& event);
    Events& getEvents() { return m_events; }
    const Events& getEvents() const { return m_events; }

    void exchange(TwRecordExchange& ex) override;

private:
    Events m_events;
};
