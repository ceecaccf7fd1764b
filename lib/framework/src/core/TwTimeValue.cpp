#include "TwTimeValue.h"

#include "TwPlatformTime.h"

TwTimeValue TwTimeValue::now() {
    return fromMicros(static_cast<int64_t>(TwPlatform::systemTimeMicros()));
}
