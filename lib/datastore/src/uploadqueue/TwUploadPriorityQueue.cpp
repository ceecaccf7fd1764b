#include "TwUploadPriorityQueue.h"

bool TwUploadPriorityQueue::isEmpty() const { return m_byPath.empty(); }

bool TwUploadPriorityQueue::front(TwPath& pathId, uint32_t& priority) const {
    for (const auto& entry : m_byPriority) {
        if (!entry.second.empty()) {
            pathId = entry.second.front();
            priority = entry.first;
            return true;
        }
    }
    return false;
}

bool TwUploadPriorityQueue::back(TwPath& pathId, uint32_t& priority) const {
    for (auto it = m_byPriority.rbegin(); it != m_byPriority.rend(); ++it) {
        if (!it->second.empty()) {
            pathId = it->second.back();
            priority = it->first;
            return true;
        }
    }
    return false;
}

bool TwUploadPriorityQueue::next(const TwPath& pathId, TwPath& outPathId, uint32_t& outPriority) const {
    auto found = m_byPath.find(pathId);
    if (found == m_byPath.end()) return false;
    auto list = m_byPriority.find(found->second.priority);
    auto position = std::next(found->second.position);
    if (position != list->second.end()) {
        outPathId = *position;
        outPriority = list->first;
        return true;
    }
    for (++list; list != m_byPriority.end(); ++list) {
        if (!list->second.empty()) {
            outPathId = list->second.front();
            outPriority = list->first;
            return true;
        }
    }
    return false;
}

bool TwUploadPriorityQueue::previous(const TwPath& pathId, TwPath& outPathId, uint32_t& outPriority) const {
    auto found = m_byPath.find(pathId);
    if (found == m_byPath.end()) return false;
    auto list = m_byPriority.find(found->second.priority);
    if (found->second.position != list->second.begin()) {
        outPathId = *std::prev(found->second.position);
        outPriority = list->first;
        return true;
    }
    while (list != m_byPriority.begin()) {
        --list;
        if (!list->second.empty()) {
            outPathId = list->second.back();
            outPriority = list->first;
            return true;
        }
    }
    return false;
}

void TwUploadPriorityQueue::insert(const TwPath& pathId, uint32_t priority, bool atFront) {
    remove(pathId);
    List& list = m_byPriority[priority];
    auto position = atFront ? list.insert(list.begin(), pathId) : list.insert(list.end(), pathId);
    m_byPath.emplace(pathId, Place{priority, position});
}

void TwUploadPriorityQueue::remove(const TwPath& pathId) {
    auto found = m_byPath.find(pathId);
    if (found == m_byPath.end()) return;
    m_byPriority[found->second.priority].erase(found->second.position);
    m_byPath.erase(found);
}

void TwUploadPriorityQueue::forEach(const std::function<void(const TwPath&, uint32_t)>& visit) const {
    for (const auto& entry : m_byPriority) {
        for (const TwPath& pathId : entry.second) visit(pathId, entry.first);
    }
}
