#pragma once
// A result set on a session bound to a test volume, with a callback task manager of its own,
// and a listener that records what the result set announces.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwResultSet.h"
#include "TwTask.h"
#include "TwTestVolume.h"

namespace twtest {

// One announcement: "added /tw/5/a", or for ref vectors "5 1 items /tw/5/a 1024".
class RecordingListener : public TwResultSetListener {
public:
    void handleObjectAdded(TwDatastoreObject* o, bool more) override { add("added", o, more); }
    void handleObjectUpdated(TwDatastoreObject* o, bool more) override { add("updated", o, more); }
    void handleObjectRemoved(TwDatastoreObject* o, bool more) override { add("removed", o, more); }
    void handleRefVectorAboutToChange(TwDatastoreObject* owner, const TwString& name, TwDatastoreObject* member,
                                      int type, const TwRefVectorKey& newKey, const TwRefVectorKey& oldKey,
                                      bool more) override {
        addRv(5, owner, name, member, type, newKey, oldKey, more);
    }
    void handleRefVectorChanged(TwDatastoreObject* owner, const TwString& name, TwDatastoreObject* member, int type,
                                const TwRefVectorKey& newKey, const TwRefVectorKey& oldKey, bool more) override {
        addRv(6, owner, name, member, type, newKey, oldKey, more);
    }
    void handleRefVectorChangeDone(TwDatastoreObject* owner, const TwString& name, TwDatastoreObject* member,
                                   int type, const TwRefVectorKey& newKey, const TwRefVectorKey& oldKey,
                                   bool more) override {
        addRv(7, owner, name, member, type, newKey, oldKey, more);
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.clear();
    }

private:
    void add(const char* what, TwDatastoreObject* o, bool more) {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(std::string(what) + " " + toUtf8(o->getPath().getText()) + (more ? " more" : ""));
    }
    void addRv(int kind, TwDatastoreObject*, const TwString& name, TwDatastoreObject* member, int type,
               const TwRefVectorKey& newKey, const TwRefVectorKey& oldKey, bool more) {
        std::lock_guard<std::mutex> g(m_lock);
        std::string e = std::to_string(kind) + " " + std::to_string(type) + " " + toUtf8(name) + " " +
                        toUtf8(member->getPath().getText()) + " " + std::to_string(newKey.rank);
        if (oldKey.rank != newKey.rank)
            e += " from " + std::to_string(oldKey.rank);
        if (more)
            e += " more";
        m_events.push_back(e);
    }

    std::mutex m_lock;
    std::vector<std::string> m_events;
};

class ResultSetFixture {
public:
    ResultSetFixture()
        : callbacks(u"ResultSetTestCallbacks"), session(&volume, &callbacks), resultSet(&session) {
        callbacks.setNumThreads(2);
        callbacks.start();
        session.open(TwAuthToken(u"d", u"ann", 5, 0, u"127.0.0.1", u"test"), 1);
        resultSet.addListener(&listener);
    }
    ~ResultSetFixture() { callbacks.stop(); }

    // A datastore object with a path, a name and the given memberships in "items" of owner.
    static std::unique_ptr<TwDatastoreObject> object(const std::string& path) {
        auto o = std::make_unique<TwDatastoreObject>();
        o->setPath(TwDsId(fromUtf8(path)));
        o->setName(u"item");
        return o;
    }
    TwDatastoreObject* add(const std::string& path) { return resultSet.applyObject(object(path)); }
    // A member of the owner's vector at the rank.
    TwDatastoreObject* addMember(const std::string& path, const std::string& owner, const TwString& vector,
                                 uint32_t rank) {
        auto o = object(path);
        o->addMembership(TwDsId(fromUtf8(owner)), vector, static_cast<int32_t>(rank), false, false);
        return resultSet.applyObject(std::move(o));
    }

    TestVolume volume;
    TwThreadTaskManager callbacks;
    TwDatastoreSession session;
    TwResultSet resultSet;
    RecordingListener listener;
};

}  // namespace twtest
