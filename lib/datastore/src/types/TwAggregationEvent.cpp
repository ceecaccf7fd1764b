#include "TwAggregationEvent.h"

#include <string>

#include "TwDatastoreClock.h"
#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwAggregationEventField> s_fieldFactory(typeid(TwAggregationEventField),
                                                               u"TwAggregationEventField", u"TwObject");
const TwObjectFactoryT<TwAggregationEvent> s_eventFactory(typeid(TwAggregationEvent), u"TwAggregationEvent",
                                                          u"TwObject");
const TwObjectFactoryT<TwDatastoreEventLog> s_logFactory(typeid(TwDatastoreEventLog), u"TwDatastoreEventLog",
                                                         u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

TwString textOf(const char16_t* text) { return text ? TwString(text) : TwString(); }

// Decimal digits of a signed 64-bit value, with a minus sign when negative.
TwString decimal(int64_t value) {
    const std::string digits = std::to_string(value);
    return TwString(digits.begin(), digits.end());
}

// Keeps the line one line of tab-separated fields whatever the texts hold.
void appendFlat(TwString& out, const TwString& text) {
    for (char16_t c : text)
        out += (c == u'\n' || c == u'\r' || c == u'\t') ? u' ' : c;
}

}  // namespace

TwAggregationEventField::TwAggregationEventField(const char16_t* key, const char16_t* value)
    : m_key(textOf(key)), m_value(textOf(value)) {}

TwAggregationEventField::~TwAggregationEventField() = default;

void TwAggregationEventField::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("f-key", m_key, kKeep);
    ex.exchange("f-val", m_value, kKeep);
}

TwAggregationEvent::TwAggregationEvent(const char16_t* name) {
    const int64_t seconds = TwDatastoreClock::nowSeconds();
    addField(u"vers", u"1");
    addField(u"name", name);
    addField(u"timestamp", seconds);
}

TwAggregationEvent::~TwAggregationEvent() = default;

void TwAggregationEvent::addField(const char16_t* key, const char16_t* value) { m_fields.emplace_back(key, value); }

void TwAggregationEvent::addField(const char16_t* key, int64_t value) {
    const TwString text = decimal(value);
    m_fields.emplace_back(key, text.c_str());
}

TwString TwAggregationEvent::toString() const {
    TwString line;
    bool first = true;
    for (const TwAggregationEventField& field : m_fields) {
        if (!first)
            line += u'\t';
        first = false;
        appendFlat(line, field.getKey());
        line += u'=';
        appendFlat(line, field.getValue());
    }
    line += u'\n';
    return line;
}

void TwAggregationEvent::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("event-elems", m_fields, kKeep);
}

TwDatastoreEventLog::TwDatastoreEventLog() = default;

TwDatastoreEventLog::~TwDatastoreEventLog() = default;

void TwDatastoreEventLog::addEvent(const TwAggregationEvent& event) { m_events.push_back(event); }

void TwDatastoreEventLog::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("events", m_events, kKeep);
}
