#include "TwDatastoreClock.h"

#include <atomic>

#include "TwPlatformTime.h"

namespace {
std::atomic<const TwDatastoreClock::Source*> s_source{nullptr};
}

void TwDatastoreClock::setSource(const Source* source) { s_source.store(source); }

int64_t TwDatastoreClock::nowMicros() {
    if (const Source* source = s_source.load())
        return source->nowMicros();
    return static_cast<int64_t>(TwPlatform::systemTimeMicros());
}
