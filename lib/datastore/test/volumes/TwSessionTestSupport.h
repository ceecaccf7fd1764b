#pragma once
// Helpers of the session tests: in-memory local volumes in server mode, a listener that keeps
// every answer it hears and the thread it heard it on, an account-domain handler that answers
// the owners of buckets (and can hold a lookup until the test lets it go), and a volume
// manager with a volume at "/" and a user volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwTestSupport.h"
#include "TwAuthHandler.h"
#include "TwAuthManager.h"
#include "TwAuthToken.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLoginManager.h"
#include "TwMemDatabase.h"
#include "TwRecord.h"
#include "TwTask.h"
#include "TwUser.h"
#include "TwVolumeManager.h"

namespace sessiontest {

inline TwAuthToken superToken() {
    return TwAuthToken(u"(local)", u"super", 0, TwAuthToken::ROLE_SUPER_USER, u"127.0.0.1", u"tests");
}

// Whether some captured message holds the text.
template <class Capture>
bool logged(const Capture& capture, const std::string& text) {
    for (const std::string& m : capture.messages())
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

// An in-memory volume in server mode (no login needed), not yet opened.
inline std::unique_ptr<TwLocalVolume> memVolume(int32_t id) {
    auto volume = std::make_unique<TwLocalVolume>();
    volume->setDatabase(std::make_unique<TwMemDatabase>());
    volume->setVolumeId(id);
    volume->setServer(true);
    return volume;
}

inline TwRecord record(const char16_t* path, const char16_t* name = u"name") {
    TwDatastoreObject object;
    if (path[0])
        object.setPath(TwDsId(path));
    object.setName(name);
    return *object.getRecord(true);
}

// A started pool on which the tests' listeners run.
inline TwThreadTaskManager* listenerManager() {
    static TwThreadTaskManager manager(u"SessionTestListeners");
    static const bool started = (manager.setNumThreads(2), manager.start(), true);
    (void)started;
    return &manager;
}

// Keeps each answer: its kind ("get", "save", "remove", "incr", "incrIfEqual", "chid"), its
// status (the change id for "chid"), the path or counter value it carried, and whether it ran
// on the listener's own pool.
class Answers : public TwDatastoreResponseListener {
public:
    struct Answer {
        std::string kind;
        int64_t status;
        std::string detail;
        bool onListenerPool;
    };
    explicit Answers(TwThreadTaskManager* manager = listenerManager())
        : TwDatastoreResponseListener(manager), m_manager(manager) {}

    void handleGetResponse(std::unique_ptr<TwRecord> r, int s) override { keep("get", s, pathOf(r.get())); }
    void handleSaveResponse(std::unique_ptr<TwRecord> r, int s) override { keep("save", s, pathOf(r.get())); }
    void handleRemoveResponse(std::unique_ptr<TwRecord> r, int s) override { keep("remove", s, pathOf(r.get())); }
    void handleIncrResponse(std::unique_ptr<TwDatastoreObject> c, int s) override { keep("incr", s, value(c.get())); }
    void handleIncrCounterIfEqualResponse(std::unique_ptr<TwDatastoreObject> c, int s) override {
        keep("incrIfEqual", s, value(c.get()));
    }
    void handleBucketChidResponse(uint32_t bucket, int64_t chid) override { keep("chid", chid, std::to_string(bucket)); }

    // Waits up to ten seconds for n answers.
    std::vector<Answer> wait(size_t n) {
        test::waitFor([&] { return count() >= n; });
        std::lock_guard<std::mutex> g(m_lock);
        return m_answers;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_answers.size();
    }
    // Runs inside each handler before the answer is kept.
    std::function<void()> onAnswer;

private:
    static std::string pathOf(const TwRecord* r) {
        return r ? toUtf8(TwDatastoreObject::pathOf(*r).getText()) : "";
    }
    static std::string value(const TwDatastoreObject* c) {
        auto* counter = dynamic_cast<const TwDatastoreCounter*>(c);
        return counter ? std::to_string(counter->getValue()) : "";
    }
    void keep(const char* kind, int64_t status, std::string detail) {
        if (onAnswer)
            onAnswer();
        std::lock_guard<std::mutex> g(m_lock);
        m_answers.push_back({kind, status, std::move(detail), m_manager->isPoolThread()});
    }
    TwThreadTaskManager* m_manager;
    std::mutex m_lock;
    std::vector<Answer> m_answers;
};

// The account domain's directory: bucket owners by id with their volume ids. A held owner's
// lookup waits until release(); the handler counts lookups and the most that ran at once.
class Owners : public TwAuthHandler {
public:
    void addUser(uint32_t id, int32_t volumeId) {
        std::lock_guard<std::mutex> g(m_lock);
        m_users[id] = volumeId;
    }
    void hold(uint32_t id) {
        std::lock_guard<std::mutex> g(m_lock);
        m_held = id;
    }
    void release() {
        std::lock_guard<std::mutex> g(m_lock);
        m_held = 0;
        m_cv.notify_all();
    }
    // Whether a lookup is waiting in hold.
    bool holding() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_waiting > 0;
    }
    int lookups() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lookups;
    }
    int mostAtOnce() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_mostAtOnce;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_threads;
    }

    bool getUserById(uint32_t id, TwUser*& user) override {
        std::unique_lock<std::mutex> g(m_lock);
        ++m_lookups;
        m_threads.push_back(std::this_thread::get_id());
        m_mostAtOnce = std::max(m_mostAtOnce, ++m_running);
        if (m_held == id) {
            ++m_waiting;
            m_cv.wait(g, [&] { return m_held != id; });
            --m_waiting;
        } else {
            g.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a lookup takes a while
            g.lock();
        }
        --m_running;
        auto it = m_users.find(id);
        if (it == m_users.end())
            return false;
        user = new TwUser;
        user->setUserId(static_cast<int32_t>(id));
        user->setVolumeId(it->second);
        return true;
    }
    bool getOrgById(uint32_t, TwOrganization*&) override { return false; }
    int authenticate(const TwAuthCredentials&, TwAuthToken&) override { return 4; }
    bool getUserByName(const char16_t*, TwUser*&) override { return false; }
    bool getUserByDisplayName(const char16_t*, TwUser*&) override { return false; }
    bool createUser(TwUser*) override { return false; }
    bool updateUser(TwUser*) override { return false; }
    bool deleteUser(TwUser*, bool) override { return false; }
    bool createOrganization(TwOrganization*) override { return false; }
    bool updateOrganization(TwOrganization*) override { return false; }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::map<uint32_t, int32_t> m_users;
    uint32_t m_held = 0;
    int m_waiting = 0;
    int m_lookups = 0;
    int m_running = 0;
    int m_mostAtOnce = 0;
    std::vector<std::thread::id> m_threads;
};

// A login store that holds no saved login.
class NoLoginStore : public TwLoginStore {
public:
    bool openSession() override { return true; }
    void closeSession() override {}
    int getSavedLogin(TwLoginInfo&) override { return 1; }
    int saveLogin(const TwLoginInfo&) override { return 0; }
};

// A volume manager of its own with volume 1 at "/" and the user volume 9 under "/Users/*", and
// the directory registered for the manager's account domain. Users 42 and 44 live on volume 9.
struct Volumes {
    static constexpr const char16_t* kDomain = u"session-tests";
    NoLoginStore store;
    TwVolumeManager manager{false};
    Owners owners;
    TwLocalVolume* root = nullptr;
    TwLocalVolume* users = nullptr;

    Volumes() {
        TwLoginManagerTestAccess::reset();
        manager.setLoginStore(&store);
        owners.addUser(42, 9);
        owners.addUser(44, 9);
        TwAuthManager::instance()->addHandler(kDomain, &owners);
        manager.setAccountDomain(kDomain);
        auto r = memVolume(1);
        auto u = memVolume(9);
        u->setAssignNewUsers(false);
        root = r.get();
        users = u.get();
        manager.addVolume(TwPath(u"/"), r.release());
        manager.addVolume(TwPath(TwVolumeManager::kUserVolumesMountPoint), u.release());
        manager.start();
    }
    ~Volumes() {
        manager.stop();
        TwAuthManager::instance()->removeHandler(kDomain);
        TwLoginManager::instance().enableDatastoreAccess(nullptr);
        TwLoginManagerTestAccess::reset();
    }
};

}  // namespace sessiontest
