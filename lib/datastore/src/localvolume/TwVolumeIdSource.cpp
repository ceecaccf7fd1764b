#include "TwVolumeIdSource.h"

#include <mutex>

namespace {
std::mutex s_lock;
TwVolumeIdSource::Factory& factory() {
    static TwVolumeIdSource::Factory f;
    return f;
}
}  // namespace

TwVolumeIdSource::~TwVolumeIdSource() = default;

void TwVolumeIdSource::setFactory(Factory f) {
    std::lock_guard<std::mutex> g(s_lock);
    factory() = std::move(f);
}

std::unique_ptr<TwVolumeIdSource> TwVolumeIdSource::create() {
    Factory f;
    {
        std::lock_guard<std::mutex> g(s_lock);
        f = factory();
    }
    return f ? f() : nullptr;
}
