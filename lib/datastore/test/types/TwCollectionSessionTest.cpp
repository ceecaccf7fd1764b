// What collections and share requests do through a real datastore session over a SQLite local
// volume: a request's collections loaded blocking and step by step, and a collection's
// permission sets published into the access lists of their principals, blocking and
// asynchronously, read back from the database file with the sqlite3 tool.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwAcl.h"
#include "TwCollection.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwRecord.h"
#include "TwSharing.h"
#include "TwSqliteTestSupport.h"
#include "TwTask.h"
#include "TwTestSupport.h"

namespace {

const TwDsId kCollectionPath(u"/tw/5/col");
const TwDsId kAcl42(u"/tw/5/acl_42");

// "<class>: <message>" of the TwException the call throws, or "(none)".
template <class F>
std::string thrown(F&& call) {
    try {
        call();
    } catch (const TwException& e) {
        return toUtf8(e.getClassName()) + ": " + toUtf8(e.getMessage());
    }
    return "(none)";
}

TwThreadTaskManager* listenerManager() {
    static TwThreadTaskManager manager(u"CollectionSessionListeners");
    static const bool started = (manager.start(), true);
    (void)started;
    return &manager;
}

class CollectionSession : public ::testing::Test {
protected:
    void SetUp() override {
        fixture.open();
        session.open(lvtest::superUser());
    }

    // Saves through the session, as a client would.
    void save(TwDatastoreObject& object) { ASSERT_EQ(0, session.saveObject(object, 0)); }
    void saveCollection(const TwDsId& path) {
        TwCollection c;
        c.setPath(path);
        save(c);
    }

    // The record stored at the path, read from the database file by the sqlite3 tool; null when
    // there is no row.
    std::unique_ptr<TwRecord> storedRecord(const TwDsId& path) {
        const std::string hex = sqlitetest::cli(fixture.dir, fixture.file(),
                                                "SELECT hex(data) FROM TwBase WHERE p = '" +
                                                    toUtf8(path.getText()) + "';");
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[i])); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (bytes.empty())
            return nullptr;
        auto buffer = std::make_unique<TwBuf>();
        buffer->assign(bytes.data(), bytes.size());
        auto record = std::make_unique<TwRecord>();
        record->fromTwBuf(std::move(buffer), true);
        return record;
    }
    std::unique_ptr<TwAcl> storedAcl(const TwDsId& path) {
        std::unique_ptr<TwRecord> record = storedRecord(path);
        if (!record)
            return nullptr;
        auto acl = std::make_unique<TwAcl>();
        acl->load(*record);
        return acl;
    }
    // A collection at kCollectionPath with one set under the key.
    static std::unique_ptr<TwCollection> collectionWith(const TwString& key,
                                                        std::vector<std::pair<TwString, uint32_t>> masks,
                                                        uint32_t colPerms) {
        auto c = std::make_unique<TwCollection>();
        c->setPath(kCollectionPath);
        TwPermissionsSet set;
        for (const auto& m : masks)
            set.setPermission(m.first, m.second);
        set.setColPerms(colPerms);
        c->setPermissionsSet(key, set);
        return c;
    }
    void storeAcl(const TwDsId& path, const std::vector<lvtest::Grant>& grants) {
        TwAcl acl;
        acl.load(lvtest::acl(path, grants));
        save(acl);
    }

    lvtest::VolumeFixture fixture;
    TwDatastoreSession session{fixture.volume.get(), listenerManager()};
};

// ---------------------------------------------------------------------------------------------
// A request's collections

TEST_F(CollectionSession, LoadingCollectionsDropsTheMissingOnes) {
    saveCollection(TwDsId(u"/tw/5/c1"));
    saveCollection(TwDsId(u"/tw/5/c3"));
    TwShareListAddRequest request;
    for (const char16_t* p : {u"/tw/5/c1", u"/tw/5/c2", u"/tw/5/c3", u"/tw/5/c4"})
        request.addCollectionPath(TwDsId(p));

    twtest::MessageCapture log("datastore.datastore_object", TW_LEVEL_DEBUG2);
    EXPECT_EQ(request.loadCollections(session), 2u);
    EXPECT_EQ(request.getCollectionPaths(), (std::vector<TwPath>{TwDsId(u"/tw/5/c1"), TwDsId(u"/tw/5/c3")}));
    ASSERT_EQ(request.getLoadedCollectionCount(), 2u);
    EXPECT_EQ(request.getLoadedCollection(0)->getPath(), TwDsId(u"/tw/5/c1"));
    EXPECT_EQ(request.getLoadedCollection(1)->getPath(), TwDsId(u"/tw/5/c3"));
    EXPECT_TRUE(log.hasErrorLine("TwSharing.cpp", "collection at /tw/5/c2 not found"));
    EXPECT_TRUE(log.hasErrorLine("TwSharing.cpp", "collection at /tw/5/c4 not found"));
    EXPECT_NE(std::find(log.messages().begin(), log.messages().end(), "collection lookup succeeded at /tw/5/c3"),
              log.messages().end());
}

TEST_F(CollectionSession, LoadingCollectionsFails) {
    TwDatastoreObject plain;
    plain.setPath(TwDsId(u"/tw/5/plain"));
    save(plain);
    saveCollection(TwDsId(u"/tw/5/c1"));

    TwShareListRmvRequest missing;
    missing.addCollectionPath(TwDsId(u"/tw/5/gone1"));
    missing.addCollectionPath(TwDsId(u"/tw/5/gone2"));
    EXPECT_EQ(thrown([&] { missing.loadCollections(session); }), "TwDatastoreException: no collections loaded");
    EXPECT_TRUE(missing.getCollectionPaths().empty());

    TwShareListRmvRequest invalid;
    invalid.addCollectionPath(TwDsId(u"/tw/5/c1"));
    invalid.addCollectionPath(TwDsId(u"/tw/5/plain"));
    twtest::MessageCapture log("datastore.datastore_object", TW_LEVEL_ERROR);
    EXPECT_EQ(thrown([&] { invalid.loadCollections(session); }), "TwDatastoreException: invalid object");
    EXPECT_TRUE(log.hasErrorLine("TwSharing.cpp", "invalid collection at /tw/5/plain"));
    EXPECT_EQ(invalid.getLoadedCollectionCount(), 1u) << "what was loaded before the failure stays";

    TwShareListRmvRequest failing;
    failing.addCollectionPath(TwDsId(u"/tw/5/c1"));
    fixture.db->failReads(2);  // the volume answers 3
    EXPECT_EQ(thrown([&] { failing.loadCollections(session); }), "TwDatastoreException: get failed");
    EXPECT_TRUE(log.hasErrorLine("TwSharing.cpp", "collection lookup at /tw/5/c1 failed with status 3"));
    EXPECT_EQ(failing.getCollectionPaths().size(), 1u);
}

// Drives the step function as its caller would: fetch, then the same or the next index until
// complete.
class CollectionFetcher : public TwDatastoreResponseListener {
public:
    CollectionFetcher(TwShareRequestBase& request, TwDatastoreSession& session)
        : TwDatastoreResponseListener(listenerManager()), m_request(request), m_session(session) {}
    // A handler still running reaches the members: it ends first.
    ~CollectionFetcher() override { stop(); }
    void handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override {
        const int step = m_request.handleCollectionResult(std::move(object), status, m_index);
        std::lock_guard<std::mutex> g(m_lock);
        m_steps.push_back(step);
        if (step == TwShareRequestBase::LOAD_NEXT_INDEX)
            ++m_index;
        if (step != TwShareRequestBase::LOAD_COMPLETE)
            m_request.fetchCollection(m_session, m_index, this);
    }
    std::vector<int> steps() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_steps;
    }

private:
    TwShareRequestBase& m_request;
    TwDatastoreSession& m_session;
    uint32_t m_index = 0;
    std::mutex m_lock;
    std::vector<int> m_steps;
};

TEST_F(CollectionSession, FetchingCollectionsOneByOne) {
    saveCollection(TwDsId(u"/tw/5/c1"));
    saveCollection(TwDsId(u"/tw/5/c3"));
    TwShareListAddRequest request;
    for (const char16_t* p : {u"/tw/5/c1", u"/tw/5/c2", u"/tw/5/c3", u"/tw/5/c4"})
        request.addCollectionPath(TwDsId(p));
    {
        CollectionFetcher fetcher(request, session);
        request.fetchCollection(session, 0, &fetcher);
        ASSERT_TRUE(test::waitFor([&] { return fetcher.steps().size() == 4; }));
        EXPECT_EQ(fetcher.steps(), (std::vector<int>{12, 11, 12, 10}));
    }
    EXPECT_EQ(request.getLoadedCollectionCount(), 2u);
    EXPECT_EQ(request.getCollectionPaths(), (std::vector<TwPath>{TwDsId(u"/tw/5/c1"), TwDsId(u"/tw/5/c3")}));
    EXPECT_EQ(thrown([&] { request.fetchCollection(session, 2, nullptr); }),
              "TwDatastoreException: invalid collection index");
}

// ---------------------------------------------------------------------------------------------
// Access-list publishing

TEST(TwCollectionAcl, PrincipalOfEachSetKey) {
    TwCollection c;
    c.setPath(kCollectionPath);
    struct Case {
        const char16_t* key;
        uint32_t user;
        const char16_t* dsid;
    } cases[] = {
        {u"public", 42, u"/tw/5/acl_public"},  {u"anon", 42, u"/tw/5/acl_anon"},
        {u"default_perms", 42, u"/tw/5/acl_42"}, {u"sharefolder_perms", 4000000000u, u"/tw/5/acl_4000000000"},
        {u"Public", 7, u"/tw/5/acl_7"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(c.aclDsIdFor(k.key, k.user), TwDsId(k.dsid)) << toUtf8(k.key);
}

TEST_F(CollectionSession, GrantMakesTheElementsEqualToTheSet) {
    storeAcl(kAcl42, {{kCollectionPath.getText(), u"filefolder", 3}, {u"/tw/5/other", u"filefolder", 2}});
    std::unique_ptr<TwCollection> owned = collectionWith(u"default_perms", {{u"filefolder", 1}, {u"comments", 2}}, 1);
    TwCollection& c = *owned;
    c.grantPermissionsSet(session, u"default_perms", 42);

    std::unique_ptr<TwAcl> acl = storedAcl(kAcl42);
    ASSERT_TRUE(acl);
    EXPECT_EQ(acl->getMask(kCollectionPath, u"filefolder"), 1u);
    EXPECT_EQ(acl->getMaskHistory(kCollectionPath, u"filefolder"), 3u);
    EXPECT_EQ(acl->getMask(kCollectionPath, u"comments"), 2u);
    EXPECT_EQ(acl->getMask(kCollectionPath, u"self"), 1u);
    EXPECT_EQ(acl->getMaskHistory(kCollectionPath, u"self"), 1u);
    EXPECT_EQ(acl->getMask(TwDsId(u"/tw/5/other"), u"filefolder"), 2u) << "other collections keep their elements";
    EXPECT_EQ(acl->getElems().size(), 4u);

    // An empty set with collection mask 0, published to a principal without a list: one "self".
    std::unique_ptr<TwCollection> bareOwned = collectionWith(u"anon", {}, 0);
    TwCollection& bare = *bareOwned;
    bare.grantPermissionsSet(session, u"anon", 99);
    std::unique_ptr<TwAcl> anon = storedAcl(TwDsId(u"/tw/5/acl_anon"));
    ASSERT_TRUE(anon);
    ASSERT_EQ(anon->getElems().size(), 1u);
    EXPECT_EQ(anon->getElems().begin()->second.getVectorName(), u"self");
    EXPECT_EQ(anon->getMask(kCollectionPath, u"self"), 0u);
}

TEST_F(CollectionSession, RevokeClearsOnlyTheSetsBits) {
    storeAcl(kAcl42, {{kCollectionPath.getText(), u"filefolder", 11}, {kCollectionPath.getText(), u"self", 3}});
    std::unique_ptr<TwCollection> owned = collectionWith(u"default_perms", {{u"filefolder", 3}, {u"comments", 1}}, 1);
    TwCollection& c = *owned;
    c.revokePermissionsSet(session, u"default_perms", 42);

    std::unique_ptr<TwAcl> acl = storedAcl(kAcl42);
    ASSERT_TRUE(acl);
    EXPECT_EQ(acl->getMask(kCollectionPath, u"filefolder"), 8u);
    EXPECT_EQ(acl->getMaskHistory(kCollectionPath, u"filefolder"), 11u);
    EXPECT_EQ(acl->getMask(kCollectionPath, u"self"), 2u);
    EXPECT_EQ(acl->getElems().size(), 2u) << "no element is made for \"comments\"";
}

TEST_F(CollectionSession, UpdateAclAddsOrClearsBits) {
    std::unique_ptr<TwCollection> owned = collectionWith(u"default_perms", {{u"filefolder", 1}}, 4);
    TwCollection& c = *owned;
    TwPermissionsSet& set = c.getPermissionsSet(u"default_perms");

    TwAcl acl;
    acl.load(lvtest::acl(kAcl42, {{kCollectionPath.getText(), u"filefolder", 2}}));
    c.updateAcl(acl, true, session, set);
    std::unique_ptr<TwAcl> stored = storedAcl(kAcl42);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getMask(kCollectionPath, u"filefolder"), 3u);
    EXPECT_EQ(stored->getMask(kCollectionPath, u"self"), 4u);
    EXPECT_EQ(acl.getMask(kCollectionPath, u"filefolder"), 3u) << "the caller's list holds the change";

    c.updateAcl(acl, false, session, set);
    stored = storedAcl(kAcl42);
    EXPECT_EQ(stored->getMask(kCollectionPath, u"filefolder"), 2u);
    EXPECT_EQ(stored->getMask(kCollectionPath, u"self"), 0u);
}

TEST_F(CollectionSession, FailuresLeaveTheStoredListAlone) {
    storeAcl(kAcl42, {{kCollectionPath.getText(), u"filefolder", 3}});
    TwDatastoreObject plain;
    plain.setPath(TwDsId(u"/tw/5/acl_43"));
    save(plain);
    std::unique_ptr<TwCollection> owned = collectionWith(u"default_perms", {{u"filefolder", 1}}, 1);
    TwCollection& c = *owned;
    twtest::MessageCapture log("datastore.collection", TW_LEVEL_ERROR);

    TwCollection pathless;
    pathless.setPermissionsSet(u"default_perms", c.getPermissionsSet(u"default_perms"));
    EXPECT_EQ(thrown([&] { pathless.grantPermissionsSet(session, u"default_perms", 42); }),
              "TwDatastoreException: path not set");
    EXPECT_EQ(thrown([&] { c.grantPermissionsSet(session, u"public", 42); }), "TwDatastoreException: perm set not found");
    EXPECT_EQ(thrown([&] { c.grantPermissionsSet(session, u"default_perms", 43); }),
              "TwDatastoreException: invalid acl object");
    EXPECT_TRUE(log.hasErrorLine("TwCollection.cpp", "invalid ACL at /tw/5/acl_43"));

    fixture.db->failReads(2);  // the volume answers 3
    EXPECT_EQ(thrown([&] { c.revokePermissionsSet(session, u"default_perms", 42); }),
              "TwDatastoreException: ACL lookup failed");
    EXPECT_TRUE(log.hasErrorLine("TwCollection.cpp", "ACL lookup at /tw/5/acl_42 failed with status 3"));
    fixture.db->failReads(0, 0);

    fixture.db->failWrites(3);
    EXPECT_EQ(thrown([&] { c.grantPermissionsSet(session, u"default_perms", 42); }),
              "TwVolumeException: ACL lookup failed");
    EXPECT_EQ(thrown([&] { c.revokePermissionsSet(session, u"default_perms", 42); }),
              "TwVolumeException: ACL lookup failed");
    TwAcl list;
    list.setPath(kAcl42);
    EXPECT_EQ(thrown([&] { c.updateAcl(list, true, session, c.getPermissionsSet(u"default_perms")); }),
              "TwVolumeException: ACL lookup failed");
    bool saveLine = false;
    for (const std::string& m : log.messages())
        saveLine = saveLine || m.find("ACL save failed with status ") != std::string::npos;
    EXPECT_TRUE(saveLine);
    fixture.db->failWrites(0);

    std::unique_ptr<TwAcl> stored = storedAcl(kAcl42);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getMask(kCollectionPath, u"filefolder"), 3u);
    EXPECT_EQ(stored->getMask(kCollectionPath, u"self"), 0u);
    EXPECT_EQ(stored->getElems().size(), 1u);
}

// The asynchronous forms as a server would chain them: the fetch listener hands its answer to
// the grant or revoke, whose save answer goes to the save listener; each keeps what it saw.
class AclPublisher : public TwDatastoreResponseListener {
public:
    class SaveListener : public TwDatastoreResponseListener {
    public:
        explicit SaveListener(AclPublisher& owner) : TwDatastoreResponseListener(listenerManager()), m_owner(owner) {}
        void handleSaveObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override {
            const std::string outcome = thrown([&] {
                if (m_owner.m_grant)
                    TwCollection::handleAclGrantSaved(std::move(object), status);
                else
                    TwCollection::handleAclRevokeSaved(std::move(object), status);
            });
            m_owner.finish("saved " + outcome);
        }

    private:
        AclPublisher& m_owner;
    };

    AclPublisher(TwCollection& collection, TwDatastoreSession& session, bool grant)
        : TwDatastoreResponseListener(listenerManager()), m_collection(collection), m_session(session), m_grant(grant) {}
    // A handler still running reaches the members: both groups end first.
    ~AclPublisher() override {
        stop();
        m_saves.reset();
    }

    void start(const TwString& key, uint32_t user) {
        m_key = key;
        m_collection.requestAcl(this, m_dsid, m_session, key, user);
    }
    void handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override {
        const std::string outcome = thrown([&] {
            if (m_grant)
                m_collection.grantPermissionsSetAsync(m_saves.get(), status, m_slot, m_session, m_key, std::move(object),
                                                      m_dsid);
            else
                m_collection.revokePermissionsSetAsync(m_saves.get(), status, m_slot, m_session, m_key,
                                                       std::move(object), m_dsid);
        });
        if (outcome != "(none)")
            finish("fetched " + outcome);
    }
    std::string wait() {
        test::waitFor([&] {
            std::lock_guard<std::mutex> g(m_lock);
            return !m_outcome.empty();
        });
        std::lock_guard<std::mutex> g(m_lock);
        return m_outcome;
    }
    const TwDsId& dsid() const { return m_dsid; }
    TwAcl* slot() const { return m_slot.get(); }

private:
    void finish(const std::string& outcome) {
        std::lock_guard<std::mutex> g(m_lock);
        m_outcome = outcome;
    }

    TwCollection& m_collection;
    TwDatastoreSession& m_session;
    bool m_grant;
    std::unique_ptr<SaveListener> m_saves = std::make_unique<SaveListener>(*this);
    TwString m_key;
    TwDsId m_dsid;
    std::unique_ptr<TwAcl> m_slot;
    std::mutex m_lock;
    std::string m_outcome;
};

TEST_F(CollectionSession, AsynchronousGrantAndRevoke) {
    storeAcl(kAcl42, {{kCollectionPath.getText(), u"filefolder", 3}});
    std::unique_ptr<TwCollection> owned = collectionWith(u"default_perms", {{u"filefolder", 1}}, 1);
    TwCollection& c = *owned;
    {
        AclPublisher grant(c, session, true);
        grant.start(u"default_perms", 42);
        EXPECT_EQ(grant.dsid(), kAcl42);
        EXPECT_EQ(grant.wait(), "saved (none)");
        ASSERT_TRUE(grant.slot());
        EXPECT_EQ(grant.slot()->getMask(kCollectionPath, u"filefolder"), 1u) << "the list stays in its slot";
    }
    std::unique_ptr<TwAcl> stored = storedAcl(kAcl42);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getMask(kCollectionPath, u"filefolder"), 1u);
    EXPECT_EQ(stored->getMaskHistory(kCollectionPath, u"filefolder"), 3u);
    EXPECT_EQ(stored->getMask(kCollectionPath, u"self"), 1u);
    {
        AclPublisher publicGrant(c, session, true);
        publicGrant.start(u"public", 42);
        EXPECT_EQ(publicGrant.wait(), "fetched TwDatastoreException: perm set not found");
        ASSERT_TRUE(publicGrant.slot()) << "a new list for a principal without one";
        EXPECT_EQ(publicGrant.slot()->getPath(), TwDsId(u"/tw/5/acl_public"));
        EXPECT_FALSE(storedRecord(TwDsId(u"/tw/5/acl_public")));
    }

    fixture.db->failWrites(3);
    {
        AclPublisher revoke(c, session, false);
        revoke.start(u"default_perms", 42);
        EXPECT_EQ(revoke.wait(), "saved TwVolumeException: ACL clear failed");
        AclPublisher grant(c, session, true);
        grant.start(u"default_perms", 42);
        EXPECT_EQ(grant.wait(), "saved TwVolumeException: ACL lookup failed");
    }
    fixture.db->failWrites(0);
    fixture.db->failReads(2);
    {
        AclPublisher revoke(c, session, false);
        revoke.start(u"default_perms", 42);
        EXPECT_EQ(revoke.wait(), "fetched TwDatastoreException: ACL lookup failed");
        EXPECT_FALSE(revoke.slot());
    }
    fixture.db->failReads(0, 0);
    EXPECT_EQ(storedAcl(kAcl42)->getMask(kCollectionPath, u"self"), 1u);
}

}  // namespace
