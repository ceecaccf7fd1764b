#pragma once
// The serving order of the upload queue: version path ids by upload priority, larger
// priorities first (compared as unsigned numbers), first in, first out within one priority.
// A path id is held at most once. A priority's list stays when it becomes empty. No lock of its
// own: the upload queue holds its lock around every call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include "TwPath.h"

class TwUploadPriorityQueue {
public:
    bool isEmpty() const;
    size_t size() const { return m_byPath.size(); }
    bool contains(const TwPath& pathId) const { return m_byPath.count(pathId) != 0; }

    // The entry served first and its priority; false when empty.
    bool front(TwPath& pathId, uint32_t& priority) const;
    // The entry served last; false when empty.
    bool back(TwPath& pathId, uint32_t& priority) const;
    // The entry served right after the given one; false when it is absent or last.
    bool next(const TwPath& pathId, TwPath& outPathId, uint32_t& outPriority) const;
    // The entry served right before the given one; false when it is absent or the front.
    bool previous(const TwPath& pathId, TwPath& outPathId, uint32_t& outPriority) const;

    // Moves the path id (when held) to the head or the back of the priority's list.
    void insert(const TwPath& pathId, uint32_t priority, bool atFront);
    // Does nothing for an absent path id.
    void remove(const TwPath& pathId);

    // Every entry in serving order.
    void forEach(const std::function<void(const TwPath&, uint32_t)>& visit) const;

private:
    using List = std::list<TwPath>;
    using ByPriority = std::map<uint32_t, List, std::greater<uint32_t>>;
    struct Place {
        uint32_t priority;
        List::iterator position;
    };

    ByPriority m_byPriority;
    std::map<TwPath, Place> m_byPath;
};
