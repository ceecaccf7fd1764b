#include "TwFileRef.h"

#include <atomic>
#include <sstream>

#include "TwFileGroup.h"
#include "TwLog.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "datastore.file.group");

namespace {

const char16_t kNoCache[] = u"Cache None";

std::atomic<TwFileReferenceCounter* (*)()> s_counterMaker{nullptr};

std::unique_ptr<TwFileGroup> groupWithVersion(const TwDsId& groupPath, const TwString& key,
                                              const TwString& storageKey) {
    auto group = std::make_unique<TwFileGroup>();
    group->setPath(groupPath);
    TwFileInfo info(kNoCache);
    info.setStorageKey(storageKey);
    group->addGlobalFile(key.c_str(), info);
    return group;
}

TwTaskManager* managerOf(TwFileRefListener* listener) {
    TwTaskGroup* group = listener->getTaskGroup();
    return group ? group->getTaskManager() : nullptr;
}

}  // namespace

TwFileRef::TwFileRef(std::unique_ptr<TwFileGroup> group, const char16_t* key)
    : m_group(std::move(group)), m_key(key ? key : u"") {}

TwFileRef::TwFileRef(const TwDsId& groupPath, const TwString& versionKey, const TwString& storageKey)
    : m_group(groupWithVersion(groupPath, versionKey, storageKey)), m_key(versionKey) {}

TwFileRef::~TwFileRef() {
    if (m_held)
        release();
}

void TwFileRef::release() {
    if (!m_held)
        return;
    const TwFileInfo* info = getFileInfo();
    if (!info)
        return;
    if (info->getCacheName() != kNoCache) {
        if (TwFileReferenceCounter* counter = TwFileReferenceCounter::installed())
            counter->removeReference(info->getCacheName(), m_group->getPath(), m_key);
    }
    m_held = false;
}

TwFileInfo* TwFileRef::getFileInfo() const {
    return m_group && !m_key.empty() ? m_group->getFileInfo(m_key.c_str()) : nullptr;
}

const TwDsId& TwFileRef::getGroupPath() const {
    static const TwDsId s_none;
    return m_group ? m_group->getPath() : s_none;
}

TwString TwFileRef::getStorageKey() const {
    const TwFileInfo* info = getFileInfo();
    return info ? info->getStorageKey() : TwString();
}

std::basic_ostream<char16_t>& operator<<(std::basic_ostream<char16_t>& out, const TwFileRef& ref) {
    return out << u"Key: " << ref.getVersionKey() << u"Valid: " << (ref.isHeld() ? u"Yes" : u"No");
}

std::ostream& operator<<(std::ostream& out, const TwFileRef& ref) {
    return out << "Key: " << toUtf8(ref.getVersionKey()) << "Valid: " << (ref.isHeld() ? "Yes" : "No");
}

TwFileRefListener::TwFileRefListener(TwCallbackTaskSource* session) : TwResponseListener(session, true) {}

TwFileRefListener::TwFileRefListener(TwThreadTaskManager* manager) : TwResponseListener(manager, true) {}

TwFileRefListener::~TwFileRefListener() = default;

void TwFileRefListener::handleError(std::unique_ptr<TwFileGroup> group, const TwString& /*key*/) { group.reset(); }

void TwFileRefListener::postReference(std::unique_ptr<TwFileRef> reference) {
    getTaskGroup()->schedule(new TwHandleFileRefTask(this, std::move(reference)));
}

void TwFileRefListener::postError(std::unique_ptr<TwFileGroup> group, const char16_t* key) {
    if (!group)
        return;
    getTaskGroup()->schedule(new TwHandleErrorTask(this, std::move(group), key));
}

TwHandleFileRefTask::TwHandleFileRefTask(TwFileRefListener* listener, std::unique_ptr<TwFileRef> reference)
    : TwTask(listener->getTaskPriority(), managerOf(listener)), m_listener(listener),
      m_reference(std::move(reference)) {}

// A reference that was never handed over goes with the task, giving its cache reference back.
TwHandleFileRefTask::~TwHandleFileRefTask() = default;

void TwHandleFileRefTask::execute() { m_listener->handleReference(std::move(m_reference)); }

TwHandleErrorTask::TwHandleErrorTask(TwFileRefListener* listener, std::unique_ptr<TwFileGroup> group,
                                     const char16_t* key)
    : TwTask(listener->getTaskPriority(), managerOf(listener)), m_listener(listener), m_group(std::move(group)),
      m_key(key ? key : u"") {}

TwHandleErrorTask::~TwHandleErrorTask() = default;

void TwHandleErrorTask::execute() {
    if (!m_group)
        return;
    m_listener->handleError(std::move(m_group), m_key);
}

TwFileReferenceSource::~TwFileReferenceSource() = default;

TwFileReferenceCounter::~TwFileReferenceCounter() = default;

TwFileReferenceCounter* TwFileReferenceCounter::installed() {
    TwFileReferenceCounter* (*maker)() = s_counterMaker.load();
    return maker ? maker() : nullptr;
}

void TwFileReferenceCounter::install(TwFileReferenceCounter* (*maker)()) { s_counterMaker.store(maker); }
