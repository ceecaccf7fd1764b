// Search results: the record form of a result and its documents, the optional highlights, the
// score text and the shared empty property.
#include <gtest/gtest.h>

#include "TwException.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwRecordTypesTestSupport.h"
#include "TwSearchResult.h"

namespace {

TwSearchResult::Document sampleDocument(bool withHighlight) {
    TwSearchResult::Document::Highlights hl;
    if (withHighlight)
        hl[u"file"] = {u"<em>re</em>port", u"second"};
    return TwSearchResult::Document(1.5f, TwDsId(u"/tw/5/abc"), u"report.pdf", 1234, 1600000000, TwDsId(u"/tw/5/p"),
                                    TwObjectType(u"TwFile.TwDatastoreObject"), u"a snippet", hl,
                                    {{u"props.title", u"Report"}});
}

std::string errorOf(const TwRecord& record) {
    try {
        TwSearchResult result;
        result.load(record);
    } catch (const TwException& e) {
        return toUtf8(e.getMessage());
    }
    return "";
}

TEST(TwSearchResult, RoundTripsThroughItsRecord) {
    TwSearchResult result(42);
    result.setMayHaveMore(true);
    result.addDocument(sampleDocument(true));
    result.addDocument(TwSearchResult::Document());
    TwRecord record;
    result.save(record);

    TwSearchResult back;
    back.load(record);
    EXPECT_EQ(back.getId(), 42);
    EXPECT_TRUE(back.mayHaveMore());
    EXPECT_TRUE(back.succeeded());
    ASSERT_EQ(back.getDocuments().size(), 2u);
    const TwSearchResult::Document& d = back.getDocuments()[0];
    EXPECT_EQ(d.getScoreText(), "1.5");
    EXPECT_FLOAT_EQ(d.getScore(), 1.5f);
    EXPECT_EQ(d.getDsId(), TwDsId(u"/tw/5/abc"));
    EXPECT_EQ(d.getFile(), u"report.pdf");
    EXPECT_EQ(d.getSize(), 1234);
    EXPECT_EQ(d.getMtime(), 1600000000);
    EXPECT_EQ(d.getParent(), TwDsId(u"/tw/5/p"));
    EXPECT_EQ(d.getObjectType().getTypeName(), u"TwFile");
    EXPECT_EQ(d.getSnippet(), u"a snippet");
    ASSERT_EQ(d.getHighlights().count(u"file"), 1u);
    EXPECT_EQ(d.getHighlights().at(u"file"), (std::vector<TwString>{u"<em>re</em>port", u"second"}));
    EXPECT_EQ(d.getProp(u"props.title"), u"Report");
    EXPECT_EQ(back.getDocuments()[1].getScoreText(), "0.0");

    // Created by type name, as a reply read from a channel is.
    std::unique_ptr<TwObject> made = typestest::create(u"TwSearchResult");
    ASSERT_NE(dynamic_cast<TwSearchResult*>(made.get()), nullptr);
}

TEST(TwSearchResult, RequiredKeysAndTheOptionalHighlights) {
    TwSearchResult result(7);
    result.addDocument(sampleDocument(false));
    TwRecord record;
    result.save(record);

    // An empty highlight map writes no "hilite"; a record without it loads with empty maps.
    TwRecord docs;
    ASSERT_TRUE(record.findField("docs").getRecord(docs));
    TwRecord first;
    ASSERT_TRUE(docs.findField(twListIndexName(0)).getRecord(first));
    EXPECT_FALSE(first.findField("hilite").isValid());
    TwSearchResult back;
    back.load(record);
    EXPECT_TRUE(back.getDocuments().at(0).getHighlights().empty());

    TwRecord withHighlight;
    TwSearchResult highlighted;
    highlighted.addDocument(sampleDocument(true));
    highlighted.save(withHighlight);
    ASSERT_TRUE(withHighlight.findField("docs").getRecord(docs));
    ASSERT_TRUE(docs.findField(twListIndexName(0)).getRecord(first));
    EXPECT_TRUE(first.findField("hilite").isValid());

    EXPECT_EQ(errorOf(typestest::without(record, "err")), "exchange of err failed with status 2");
}

TEST(TwSearchResult, ScoreTextsAndTheSharedEmptyProperty) {
    struct Case {
        float score;
        const char* text;
    } cases[] = {{10.0f, "10"}, {0.25f, "0.25"}, {1234567.0f, "1.23457e+06"}};
    for (const Case& c : cases)
        EXPECT_EQ(TwSearchResult::Document(c.score, {}, u"", 0, 0, {}, {}, u"", {}, {}).getScoreText(), c.text);

    TwSearchResult::Document plain;
    EXPECT_EQ(plain.getScoreText(), "0.0");
    EXPECT_EQ(plain.getScore(), 0.0f);
    EXPECT_EQ(parseFloatText("abc"), 0.0f);
    EXPECT_EQ(parseFloatText(""), 0.0f);

    const TwString& a = plain.getProp(u"absent");
    const TwString& b = plain.getProp(u"other");
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(&a, &b);

    TwSearchResult empty(3);
    EXPECT_TRUE(empty.succeeded());
    empty.setError(u"channel closing");
    EXPECT_FALSE(empty.succeeded());
}

}  // namespace
