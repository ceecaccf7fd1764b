#include "TwFileNotification.h"

#include <ostream>

TwFileNotification::~TwFileNotification() = default;

std::ostream& operator<<(std::ostream& os, const TwFileNotification& notification) {
    return os << "{dsid=" << notification.getDsId() << " precedingDsid=" << notification.getPrecedingDsId() << "}";
}

TwFileNotificationListener::~TwFileNotificationListener() = default;

void TwFileNotificationListener::notify(const TwFileNotification&) {}

void TwFileNotificationListener::removed(const TwFileNotification&) {}
