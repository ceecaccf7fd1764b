// The failures of the field exchange; the member operations are templates in TwRecordExchange.h.
#include <string>

#include "TwException.h"
#include "TwLog.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "framework.record_exchange");

void TwRecordExchange::failed(const char* name, uint8_t status) {
    TW_THROW(s_log, TwRecordException(u"exchange of " + fromUtf8(name) + u" failed with status " +
                                      fromUtf8(std::to_string(status))));
}

void TwRecordExchange::outsideEnumeration(const char* name, int64_t value) {
    TW_THROW(s_log, TwRecordException(u"exchange of " + fromUtf8(name) + u" failed: " + fromUtf8(std::to_string(value)) +
                                      u" is not a value of the enumeration"));
}
