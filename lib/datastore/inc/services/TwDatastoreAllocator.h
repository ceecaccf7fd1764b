#pragma once
// The list of volumes that take new users, in the order they were added. The volume manager
// adds every user volume that assigns new users when it mounts it and removes it when it
// unmounts it.
#include <cstdint>
#include <mutex>
#include <vector>

class TwDatastoreAllocator {
public:
    // The process's allocator, created on first use and never destroyed.
    static TwDatastoreAllocator& instance();

    TwDatastoreAllocator();
    ~TwDatastoreAllocator();

    // Appends the id. Id 0 and an id already listed are logged and throw TwDatastoreException
    // "duplicate volume entry".
    void addVolume(int32_t volumeId);
    // Removes the first occurrence of the id (nothing when absent).
    void removeVolume(int32_t volumeId);
    std::vector<int32_t> getVolumes();

private:
    std::mutex m_lock;
    std::vector<int32_t> m_volumes;
};
