#pragma once
// Where a client volume without an id gets one: the volume bootstrap channel, which the relay
// installs as the factory of sources at start-up. A volume keeps its source while it waits.
#include <cstdint>
#include <functional>
#include <memory>

class TwVolumeIdSource {
public:
    using Factory = std::function<std::unique_ptr<TwVolumeIdSource>()>;

    virtual ~TwVolumeIdSource();
    // A new volume id; 0 when the source was stopped or the process stops first.
    virtual int32_t getNewVolumeId() = 0;
    // Ends a waiting getNewVolumeId (any thread).
    virtual void stop() = 0;

    static void setFactory(Factory factory);
    // A new source; null when no factory is installed.
    static std::unique_ptr<TwVolumeIdSource> create();
};
