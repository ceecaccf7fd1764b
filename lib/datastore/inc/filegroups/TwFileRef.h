#pragma once
// References to one version's local file, the listeners they are handed to, the tasks that
// carry them onto a listener's task group, and the sources that hand them out and count them
// back (the file cache manager installs itself as the counter).
//
// A reference owns a private copy of the file group and the version's key. While it is held
// and the version lies in a named cache (any cache name but "Cache None") it holds one
// reference on the cache entry, which its release (or its destruction) gives back.
#include <cstdint>
#include <memory>
#include <ostream>

#include "TwDsId.h"
#include "TwResponseListener.h"
#include "TwString.h"
#include "TwTask.h"

class TwCallbackTaskSource;
class TwFileGroup;
class TwFileInfo;

class TwFileRef {
public:
    // Takes the group copy; held.
    TwFileRef(std::unique_ptr<TwFileGroup> group, const char16_t* key);
    // A reference to a version kept outside the caches: a group copy holding only the
    // version's storage key.
    TwFileRef(const TwDsId& groupPath, const TwString& versionKey, const TwString& storageKey);
    // Releases a held reference first.
    virtual ~TwFileRef();
    TwFileRef(const TwFileRef&) = delete;
    TwFileRef& operator=(const TwFileRef&) = delete;

    // Gives the cache reference back (when the version is in the group copy and lies in a
    // named cache) and stops holding it; a version missing from the copy leaves it held.
    void release();
    bool isHeld() const { return m_held; }

    TwFileGroup* getFileGroup() const { return m_group.get(); }
    // The copy's version for the key; null when it is missing.
    TwFileInfo* getFileInfo() const;
    const char16_t* getFileInfoKey() const { return m_key.c_str(); }
    const TwDsId& getGroupPath() const;
    const TwString& getVersionKey() const { return m_key; }
    // The version's storage key; empty when the version is missing.
    TwString getStorageKey() const;

private:
    std::unique_ptr<TwFileGroup> m_group;
    TwString m_key;
    bool m_held = true;
};

// "Key: <key>Valid: Yes" while held, "...No" afterwards.
std::basic_ostream<char16_t>& operator<<(std::basic_ostream<char16_t>& out, const TwFileRef& ref);
std::ostream& operator<<(std::ostream& out, const TwFileRef& ref);

// Told on its own serial task group of a reference or of the request that failed. Every
// delivery task carries the listener's task priority (0 until set).
class TwFileRefListener : public TwResponseListener {
public:
    // A started serial group on the session's callback task manager.
    explicit TwFileRefListener(TwCallbackTaskSource* session);
    // A started serial group on the manager.
    explicit TwFileRefListener(TwThreadTaskManager* manager);
    ~TwFileRefListener() override;

    virtual void handleReference(std::unique_ptr<TwFileRef> reference) = 0;
    // The group and key of a request that failed; the base deletes the group.
    virtual void handleError(std::unique_ptr<TwFileGroup> group, const TwString& key);

    // Schedules the reference's delivery on the listener's group; a delivery that the group
    // drops destroys the reference, which gives its cache reference back.
    void postReference(std::unique_ptr<TwFileRef> reference);
    // The same for an error; a null group posts nothing.
    void postError(std::unique_ptr<TwFileGroup> group, const char16_t* key);

    int32_t getTaskPriority() const { return m_taskPriority; }
    void setTaskPriority(int32_t priority) { m_taskPriority = priority; }

private:
    int32_t m_taskPriority = 0;
};

// Carries a reference to its listener's handleReference.
class TwHandleFileRefTask : public TwTask {
public:
    TwHandleFileRefTask(TwFileRefListener* listener, std::unique_ptr<TwFileRef> reference);
    ~TwHandleFileRefTask() override;
    void execute() override;

private:
    TwFileRefListener* m_listener;
    std::unique_ptr<TwFileRef> m_reference;
};

// Carries an error to its listener's handleError; without a group it calls nothing.
class TwHandleErrorTask : public TwTask {
public:
    TwHandleErrorTask(TwFileRefListener* listener, std::unique_ptr<TwFileGroup> group, const char16_t* key);
    ~TwHandleErrorTask() override;
    void execute() override;

private:
    TwFileRefListener* m_listener;
    std::unique_ptr<TwFileGroup> m_group;
    TwString m_key;
};

// Hands out references to versions' local files, downloading them first when asked.
class TwFileReferenceSource {
public:
    virtual ~TwFileReferenceSource();
    // False when neither a reference nor a download could be arranged.
    virtual bool getFileReference(const TwDsId& groupPath, const TwString& versionKey, TwFileRefListener* listener,
                                  const TwString& cacheName, uint32_t downloadPriority, bool resumable, int* status,
                                  bool final) = 0;
};

// Takes back the cache references of released file references.
class TwFileReferenceCounter {
public:
    virtual ~TwFileReferenceCounter();
    virtual void removeReference(const TwString& cacheName, const TwDsId& groupPath, const TwString& key) = 0;

    // The process's counter, made on first use by the installed maker; null without one.
    static TwFileReferenceCounter* installed();
    static void install(TwFileReferenceCounter* (*maker)());
};
