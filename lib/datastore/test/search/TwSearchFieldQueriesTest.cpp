// Search field queries: the word, language, field and extension checks, the built queries'
// fields, scores and index type, their records, and their search JSON with every text written
// as a JSON string.
#include <gtest/gtest.h>

#include <functional>

#include "TwRecord.h"
#include "TwRecordTypesTestSupport.h"
#include "TwSearchFieldQueries.h"
#include "TwTestSupport.h"

namespace {

std::string thrown(const std::function<void()>& build) {
    try {
        build();
    } catch (const TwSearchQueryException& e) {
        return toUtf8(e.getMessage());
    }
    return "";
}

const std::string kStar = " : '*' can only be used at the tail of the word";

TEST(TwSearchFieldQueries, ChecksOfWordsLanguagesFieldsAndExtensions) {
    const TwString w1024(1024, u'a');
    const TwString w1025(1025, u'a');
    const TwString w261(261, u'a');
    struct Case {
        std::function<void()> build;
        std::string message;  // empty: accepted
    } cases[] = {
        {[&] { TwSearchTextFieldQuery q(w1024, 1); }, ""},
        {[&] { TwSearchTextFieldQuery q(w1025, 1); }, "TwSearchTextFieldQuery:" + toUtf8(w1025) + " : too long"},
        {[] { TwSearchTextFieldQuery q(u"", 1); }, "TwSearchTextFieldQuery:given word is empty"},
        {[] { TwSearchTextFieldQuery q(u"ab*", 1); }, ""},
        {[] { TwSearchTextFieldQuery q(u"*", 1); }, "TwSearchTextFieldQuery:*" + kStar},
        {[] { TwSearchTextFieldQuery q(u"*ab", 1); }, "TwSearchTextFieldQuery:*ab" + kStar},
        {[] { TwSearchTextFieldQuery q(u"a*b", 1); }, "TwSearchTextFieldQuery:a*b" + kStar},
        {[] { TwSearchTextFieldQuery q(u"ab**", 1); }, "TwSearchTextFieldQuery:ab**" + kStar},
        {[] { TwSearchTextFieldQuery q(u"a?b", 1); }, ""},
        {[] { TwSearchTextFieldQuery q(u"ab?", 1); }, ""},
        {[] { TwSearchTextFieldQuery q(u"?ab", 1); },
         "TwSearchTextFieldQuery:?ab : '?' can not be used at the top of the word"},
        {[] { TwSearchTextFieldQuery q(u"a b", 1); }, "TwSearchTextFieldQuery:a b : contains invalid character"},
        {[] { TwSearchTextFieldQuery q(u"a\tb", 1); }, "TwSearchTextFieldQuery:a\tb : contains invalid character"},
        {[] { TwSearchTextFieldQuery q(u"ab", 0); }, "TwSearchTextFieldQuery:incorrect language"},
        {[] { TwSearchTextFieldQuery q(u"ab", 28); }, "TwSearchTextFieldQuery:incorrect language"},
        {[] { TwSearchTextFieldQuery q(u"ab", -3); }, ""},  // only 0 and above 27 are refused
        {[] { TwSearchTextFieldQuery q(u"ab", 1); }, ""},
        {[] { TwSearchTextFieldQuery q(u"ab", 27); }, ""},
        {[] { TwSearchTextFieldQuery q(fileIndexField(u"size"), u"ab", 7); },
         "TwSearchTextFieldQuery:size is not a text field"},
        {[] { TwSearchFileExtensionQuery q(u"p/df", 0); },
         "TwSearchFileExtensionQuery:p/df: given extension is invalid."},
        {[&] { TwSearchFileExtensionQuery q(w261, 0); },
         "TwSearchFileExtensionQuery:" + toUtf8(w261) + ": given extension is too long."},
        {[&] { TwSearchFileNameQuery q(w261); },
         "TwSearchSubstringQuery(file):" + toUtf8(w261) + ": given word is too long."},
        {[] { TwSearchFileNameQuery q(u""); }, "TwSearchSubstringQuery(file): given word is empty."},
        {[] { TwSearchFileNameQuery q(u"a\nb"); }, "TwSearchSubstringQuery(file):a\nb: given word contains invalid char."},
        {[] { TwSearchFileNameQuery q(u"   "); },
         "TwSearchSubstringQuery(file):   : given word does not contain meaningful chars."},
        {[] { TwSearchSubstringQuery q(fileIndexField(u"tmod"), u"x", 10); },
         "TwSearchSubstringQuery(tmod): given field is not a text field."},
    };
    twtest::MessageCapture log("datastore.search.query_spec", TW_LEVEL_ERROR);
    for (const Case& c : cases)
        EXPECT_EQ(thrown(c.build), c.message);
    // Every refusal is logged at error level with its source prefix.
    EXPECT_TRUE(log.hasErrorLine("TwSearchFieldQueries.cpp", "TwSearchTextFieldQuery:incorrect language"));
}

TEST(TwSearchFieldQueries, BuiltQueriesHoldTheirFieldsWordsAndScores) {
    TwSearchTextFieldQuery text(u"report", 7);
    ASSERT_EQ(text.getFields().size(), 15u);
    EXPECT_EQ(text.getFields().front().getName(), u"file");
    EXPECT_EQ(text.getFields()[1].getName(), u"text");
    EXPECT_EQ(text.getFields().back().getName(), u"props.mbcc");
    EXPECT_EQ(text.indexType(), u"f");
    EXPECT_EQ(text.getScore(), "10");
    EXPECT_TRUE(text.isValid());
    text.addWord(u"report");
    EXPECT_EQ(text.getWords().size(), 1u);

    TwSearchTextFieldQuery one(fileIndexField(u"file"), u"x", 1);
    one.addField(fileIndexField(u"file"));
    EXPECT_EQ(one.getFields().size(), 1u);
    one.addField(fileIndexField(u"ext"));
    one.addField(fileIndexField(u"text"));
    EXPECT_EQ(one.getFields().size(), 3u);
    const TwSearchField other(u"u", u"fnam", SFT_KEYWORD, false, 0);
    EXPECT_NE(thrown([&] { one.addField(other); }).find("does not match the previous field"), std::string::npos);
    EXPECT_EQ(one.getFields().size(), 3u);

    TwSearchFileExtensionQuery pdf(u"pdf", 1);
    EXPECT_EQ(pdf.getExtensions(), std::vector<TwString>{u"pdf/"});
    EXPECT_EQ(pdf.getScore(), "1.0");
    EXPECT_EQ(TwSearchFileExtensionQuery(u"pdf", 0).getExtensions(), std::vector<TwString>{u"pdf"});

    TwSearchFileNameQuery name(u"notes");
    EXPECT_EQ(name.getField(), fileIndexField(u"file"));
    EXPECT_EQ(name.getWordLength(), 260u);
    EXPECT_EQ(name.getWords(), std::vector<TwString>{u"notes"});
    EXPECT_EQ(name.indexType(), u"f");
    EXPECT_TRUE(name.isValid());

    EXPECT_FALSE(TwSearchTextFieldQuery().isValid());
    EXPECT_EQ(TwSearchTextFieldQuery().indexType(), u"");
    EXPECT_FALSE(TwSearchFileExtensionQuery().isValid());

    // Records round-trip, and the factory creates each query by its type name.
    TwRecord r;
    text.save(r);
    TwSearchTextFieldQuery back;
    back.load(r);
    EXPECT_EQ(back.getFields().size(), 15u);
    EXPECT_EQ(back.getWords(), text.getWords());
    EXPECT_EQ(back.getLanguage(), 7);
    for (const char16_t* type : {u"TwSearchTextFieldQuery", u"TwSearchFileExtensionQuery", u"TwSearchFileNameQuery"})
        EXPECT_NE(dynamic_cast<TwSearchQuerySpec*>(typestest::create(type).get()), nullptr) << toUtf8(type);
    std::unique_ptr<TwSearchQuerySpec> copy = name.clone();
    EXPECT_NE(dynamic_cast<TwSearchFileNameQuery*>(copy.get()), nullptr);
}

TEST(TwSearchFieldQueries, SearchJsonWritesEveryWordAsAJsonString) {
    std::string json;
    TwSearchFileNameQuery name(u"a\"b\\c");
    name.writeJson(json);
    EXPECT_EQ(json, "\"constant_score\":{\"query\":{\"text\":{\"file\":{\"query\":\"a\\\"b\\\\c\",\"operator\":\"and\"}}},"
                    "\"boost\":1}");

    // A word that tries to close the string and add a clause stays one string.
    json.clear();
    TwSearchTextFieldQuery text(fileIndexField(u"text"), u"x\"},{\"match_all\":{}", 7);
    text.writeJson(json);
    EXPECT_EQ(json, "\"bool\":{\"should\":[{\"query_string\":{\"fields\":[\"text\"],\"query\":"
                    "\"x\\\"},{\\\"match_all\\\":{}\",\"default_operator\":\"OR\",\"allow_leading_wildcard\":false,"
                    "\"analyzer\":\"english\"}}],\"minimum_number_should_match\":1}");

    json.clear();
    TwSearchFileExtensionQuery pdf(u"pdf", 1);
    pdf.writeJson(json);
    EXPECT_EQ(json, "\"constant_score\":{\"query\":{\"text\":{\"ext\":{\"query\":\"pdf\",\"type\":\"phrase_prefix\","
                    "\"slop\":0}}},\"boost\":1}");
    json.clear();
    TwSearchFileExtensionQuery doc(u"doc", 0);
    doc.writeJson(json);
    EXPECT_EQ(json, "\"constant_score\":{\"query\":{\"text\":{\"ext\":{\"query\":\"doc\",\"operator\":\"or\"}}},"
                    "\"boost\":1}");

    // The default text fields: a file name clause from the word's pieces, the language
    // sensitive fields with the language's analyzer, the others without one.
    json.clear();
    TwSearchTextFieldQuery all(u"rep*", 9);
    all.writeJson(json);
    EXPECT_EQ(json.rfind("\"bool\":{\"should\":[{\"constant_score\":{\"query\":{\"text\":{\"file\":{\"query\":\"rep\"", 0),
              0u);
    EXPECT_NE(json.find("\"fields\":[\"props.descr\",\"props.keyw\",\"props.subj\",\"props.title\",\"text\"],"
                        "\"query\":\"rep*\",\"default_operator\":\"OR\",\"allow_leading_wildcard\":false,"
                        "\"analyzer\":\"french\""),
              std::string::npos);

    // A negative language is accepted and writes no analyzer.
    json.clear();
    TwSearchTextFieldQuery negative(fileIndexField(u"text"), u"x", -3);
    negative.writeJson(json);
    EXPECT_EQ(json.find("analyzer"), std::string::npos);

    EXPECT_EQ(thrown([] {
                  std::string out;
                  TwSearchTextFieldQuery().writeJson(out);
              }),
              "TwSearchTextFieldQuery is not valid");

    // Control characters cannot reach the JSON raw either.
    json.clear();
    appendJsonString(json, TwString(u"a\x01\n", 3));
    EXPECT_EQ(json, "\"a\\u0001\\n\"");
}

TEST(TwSearchFieldQueries, FieldRecordsAndTheFileIndex) {
    TwRecord r;
    r.set("name", TwString(u"title"), TwRecordField::KEEP_FLAGS);
    r.set("type", int32_t(2), TwRecordField::KEEP_FLAGS);
    TwSearchField field;
    field.load(r);
    EXPECT_EQ(field.getIndexTypeName(), u"f");
    EXPECT_FALSE(field.isMultiTerm());
    EXPECT_EQ(TwSearchField().getType(), SFT_OTHER);
    EXPECT_TRUE(TwSearchField().isEmpty());
    EXPECT_EQ(TwSearchField(u"f", u"x", 0, true, 64), TwSearchField(u"f", u"x", 0, false, 32));

    EXPECT_EQ(fileIndexFields().size(), 44u);
    EXPECT_EQ(fileIndexField(u"size").intBits(), 64u);
    EXPECT_TRUE(fileIndexField(u"nothing").isEmpty());
    EXPECT_EQ(fileIndexInfo().getType(), u"f");
    EXPECT_TRUE(fileIndexInfo().isRouted());
    EXPECT_EQ(fileIndexInfo().getImplicitFilter().getName(), u"bid");
}

}  // namespace
