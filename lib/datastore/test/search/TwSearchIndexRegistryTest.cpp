// The search value checks and the index registry's field lists.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "TwSearchIndexRegistry.h"
#include "TwSearchValueChecks.h"

namespace {

std::vector<std::string> names(const std::vector<TwSearchField>& fields) {
    std::vector<std::string> out;
    for (const TwSearchField& f : fields)
        out.push_back(f.getNameUtf8());
    return out;
}

TEST(TwSearchValueChecks, SortOrdersLanguagesAndOperators) {
    const struct {
        int32_t order;
        bool missing;
        bool valid;
    } orders[] = {{0, false, true},  {1, false, true},  {2, false, false}, {3, false, false}, {0, true, false},
                  {1, true, false},  {2, true, true},   {3, true, true},   {4, false, false}, {4, true, false},
                  {-1, false, false}, {-2, true, false}, {INT32_MIN, false, false}};
    for (const auto& c : orders)
        EXPECT_EQ(isValidSortOrder(c.order, c.missing), c.valid) << c.order << " " << c.missing;

    const struct {
        int32_t language;
        bool valid;
    } languages[] = {{0, false}, {1, true}, {13, true}, {27, true}, {28, false}, {-1, false}, {INT32_MIN, false},
                     {INT32_MAX, false}};
    for (const auto& c : languages)
        EXPECT_EQ(isValidSearchLanguage(c.language), c.valid) << c.language;

    for (int32_t op : {0, 1})
        EXPECT_TRUE(isValidSearchOperator(op)) << op;
    for (int32_t op : {2, -1, INT32_MAX})
        EXPECT_FALSE(isValidSearchOperator(op)) << op;
}

TEST(TwSearchIndexRegistry, FieldListsPerIndexType) {
    const TwSearchIndexRegistry& registry = TwSearchIndexRegistry::instance();
    EXPECT_EQ(names(registry.getResultFields(u"f")),
              (std::vector<std::string>{"file", "size", "tmod", "parent", "objtyp", "snip", "props"}));
    EXPECT_EQ(names(registry.getResultFields(u"u")),
              (std::vector<std::string>{"emails", "lnam", "fnam", "nnam", "cre", "loc"}));
    EXPECT_EQ(names(registry.getHighlightFields(u"f")),
              (std::vector<std::string>{"text", "props.capt", "props.authorig", "props.authlast", "props.title",
                                        "props.company", "props.descr", "props.keyw", "props.subj", "props.mfrom",
                                        "props.mto", "props.mcc", "props.mbcc"}));
    EXPECT_TRUE(registry.getHighlightFields(u"u").empty());
    EXPECT_EQ(registry.getSnippetSourceField(u"f").getNameUtf8(), "text");
    EXPECT_EQ(registry.getSnippetField(u"f").getNameUtf8(), "snip");
    EXPECT_TRUE(registry.getSnippetSourceField(u"u").isEmpty());
    EXPECT_TRUE(registry.getSnippetField(u"u").isEmpty());
    for (const TwString& other : {TwString(u"x"), TwString(u""), TwString(u"F")}) {
        EXPECT_TRUE(registry.getResultFields(other).empty());
        EXPECT_TRUE(registry.getHighlightFields(other).empty());
        EXPECT_TRUE(registry.getSnippetSourceField(other).isEmpty());
        EXPECT_TRUE(registry.getSnippetField(other).isEmpty());
    }

    // The entries are copies of the catalogue's fields, types and flags included.
    const TwSearchField& size = registry.getResultFields(u"f")[1];
    EXPECT_EQ(size.getIndexTypeName(), u"f");
    EXPECT_EQ(size.getType(), SFT_INTEGER);
    EXPECT_EQ(size.intBits(), 64u);
    const TwSearchField& emails = registry.getResultFields(u"u")[0];
    EXPECT_EQ(emails.getIndexTypeName(), u"u");
    EXPECT_EQ(emails.getType(), SFT_KEYWORD);
    EXPECT_TRUE(emails.isMultiTerm());
    EXPECT_EQ(registry.getResultFields(u"u")[4].getType(), SFT_DATE);
    EXPECT_EQ(registry.getHighlightFields(u"f")[1].getType(), SFT_KEYWORD) << "props.capt";
    for (const auto* list : {&registry.getResultFields(u"f"), &registry.getHighlightFields(u"f")})
        for (const TwSearchField& f : *list)
            EXPECT_FALSE(f.isMissing()) << f.getNameUtf8();

    EXPECT_EQ(userIndexInfo().getType(), u"u");
    EXPECT_FALSE(userIndexInfo().isRouted());
    EXPECT_TRUE(userIndexInfo().getImplicitFilter().isEmpty());
    EXPECT_TRUE(userIndexField(u"size").isEmpty());
}

TEST(TwSearchIndexRegistryThreadSafety, ConcurrentFirstUseGivesOneRegistry) {
    std::vector<const TwSearchIndexRegistry*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            seen[i] = &TwSearchIndexRegistry::instance();
            seen[i]->getResultFields(u"u");
        });
    for (auto& t : threads)
        t.join();
    for (const auto* r : seen)
        EXPECT_EQ(r, seen[0]);
}

}  // namespace
