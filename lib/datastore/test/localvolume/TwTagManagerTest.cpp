// The process-wide tagger registry: one tagger per name, kept in name order with its type and
// generator flag, and the local volume's pass over it when it stores a record. The registry
// lives for the whole test program, so every tagger here tags a type of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "TwException.h"
#include "TwLocalVolumeWriteTestSupport.h"
#include "TwTagManager.h"
#include "TwTestSupport.h"

using namespace lvwrite;

namespace {

// Counts its own deletion; may write "touched" into the copy it is given, and reports the
// configured answer.
class ProbeTagger : public TwTagger {
public:
    ProbeTagger(const TwString& name, bool answer, std::atomic<int>* deleted = nullptr)
        : TwTagger(name), m_answer(answer), m_deleted(deleted) {}
    ~ProbeTagger() override {
        if (m_deleted)
            ++*m_deleted;
    }
    bool tag(TwRecord& record) override {
        ++calls;
        record.set("touched", true, 0);
        return m_answer;
    }
    std::atomic<int> calls{0};

private:
    bool m_answer;
    std::atomic<int>* m_deleted;
};

struct EntryView {
    std::string type;
    bool generator;
    TwTagger* tagger;
};

std::map<TwString, EntryView> registered() {
    std::map<TwString, EntryView> out;
    for (TwTagManager::Reader reader; !reader.atEnd();) {
        const TwTagManager::TaggerEntry& entry = reader.next();
        out[entry.getTagger()->getName()] = {toUtf8(entry.getObjectType().getTypeName()), entry.isGenerator(),
                                             entry.getTagger()};
    }
    return out;
}

TEST(TwTagManager, ANameRegistersOnceAndASecondOfferLeavesTheRegistryAsItWas) {
    twtest::MessageCapture log("datastore.tag_manager", TW_LEVEL_INFO);
    TwTagManager& manager = TwTagManager::instance();
    manager.registerTagger(TwObjectType(u"TwTagKindA"), std::make_unique<ProbeTagger>(u"a", true));
    manager.registerTagger(TwObjectType(u"TwTagKindB"), std::make_unique<TwTagGenerator>(u"b"));
    EXPECT_TRUE(logged(log, "registering tagger a for object type TwTagKindA"));
    EXPECT_TRUE(logged(log, "registering tagger b for object type TwTagKindB"));
    const std::map<TwString, EntryView> before = registered();

    std::atomic<int> deleted{0};
    try {
        manager.registerTagger(TwObjectType(u"TwTagKindC"), std::make_unique<ProbeTagger>(u"a", true, &deleted));
        ADD_FAILURE() << "a second tagger named a was taken";
    } catch (const TwDatastoreException& e) {
        EXPECT_EQ(toUtf8(e.getMessage()), "tagger name in user");
    }
    EXPECT_TRUE(logged(log, "tagger already registered for name a"));
    EXPECT_EQ(deleted, 1) << "the offered tagger is deleted";

    const std::map<TwString, EntryView> after = registered();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, view] : before) {
        ASSERT_EQ(after.count(name), 1u);
        EXPECT_EQ(after.at(name).tagger, view.tagger);
        EXPECT_EQ(after.at(name).type, view.type);
    }
    EXPECT_EQ(after.at(u"a").type, "TwTagKindA");
    EXPECT_FALSE(after.at(u"a").generator);
    EXPECT_EQ(after.at(u"b").type, "TwTagKindB");
    EXPECT_TRUE(after.at(u"b").generator);
    // The walk is in name order.
    EXPECT_LT(std::distance(after.begin(), after.find(u"a")), std::distance(after.begin(), after.find(u"b")));
}

// A record stored through a volume is merged with the taggers' copy only when one of them
// reported a change; otherwise it is stored as it came and nothing is logged.
TEST(TwTagManager, ARecordNoTaggerChangedIsStoredAsItCameAndSilently) {
    auto* refusing = new ProbeTagger(u"tag-refusing", false);
    TwTagManager::instance().registerTagger(TwObjectType(u"TwTagKindRefused"), std::unique_ptr<TwTagger>(refusing));
    TwTagManager::instance().registerTagger(TwObjectType(u"TwTagKindGenerated"),
                                            std::make_unique<TwTagGenerator>(u"tag-generator"));
    VolumeFixture f;
    f.open(true);
    struct Case {
        const char16_t* path;
        const char16_t* type;
        int taggerCalls;
    };
    for (const Case& c : {Case{u"/tw/5/plain", u"TwTagKindUnknown.TwDatastoreObject", 0},
                          Case{u"/tw/5/refused", u"TwTagKindRefused.TwDatastoreObject", 1},
                          Case{u"/tw/5/generated", u"TwTagKindGenerated.TwDatastoreObject", 0}}) {
        SCOPED_TRACE(toUtf8(c.path));
        refusing->calls = 0;
        twtest::MessageCapture log("datastore.local_volume", TW_LEVEL_TRACE);
        TwRecord record = newRecord(c.path, c.type);
        ASSERT_EQ(0, f.volume->saveRecord(superToken(), record, 0));
        EXPECT_EQ(refusing->calls, c.taggerCalls);
        std::unique_ptr<TwRecord> stored = f.stored(TwPath(c.path, u'/'));
        ASSERT_NE(stored, nullptr);
        bool touched = false;
        EXPECT_NE(0, stored->get("touched", touched)) << "the taggers' copy is not merged";
        EXPECT_FALSE(logged(log, "applied tags")) << "nothing is logged";
        EXPECT_FALSE(logged(log, "generating tags"));
    }
}

}  // namespace
