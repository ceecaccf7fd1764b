#pragma once
// The local volume's answer to a recursive child spec: whether a record lies, directly or
// through collections that hold it in turn, under a vector owner. It walks up from the record's
// own memberships through the memberships of each owner (read through the operation's
// membership lookup) until it meets the owner.
//
// A record's own membership counts when it is live, or removed and some recursive child spec of
// the query for that owner includes removed memberships (so that a record taken out of the tree
// is still found, with its removal); a spec's vector name, when not empty, must be the name of
// every membership on the way. Above the record only live memberships count: a collection taken
// out of the tree takes its members with it. A cycle of memberships ends the walk; so does a
// depth of 100 owners, with an error line.
//
// One tester serves one operation on one thread, like the lookup it reads through; it
// remembers the owners it has decided.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TwDsId.h"
#include "TwQuery.h"
#include "TwRefVectorMembership.h"
#include "TwString.h"

class TwMembershipLookup;

class TwLocalVolumeMembershipTester : public TwRecursiveMembershipTester {
public:
    // Neither the query nor the lookup is owned; both outlive the tester.
    TwLocalVolumeMembershipTester(const TwQuery& query, TwMembershipLookup& lookup);
    ~TwLocalVolumeMembershipTester() override;

    bool test(const TwRecord& record, const TwDsId& vectorOwner) override;

    // Whether a test specification of the query has a recursive child spec.
    static bool hasRecursiveChildSpec(const TwQuery& query);

private:
    struct OwnerRule {
        TwString vectorName;
        bool includeRemoved = false;
    };

    bool counts(const TwRefVectorMembership& m, const OwnerRule& rule, bool own) const;
    // Whether the collection at the path lies under the owner, by its live memberships.
    bool collectionUnder(const TwPath& path, const TwDsId& owner, const OwnerRule& rule);
    bool walk(const TwPath& path, const TwDsId& owner, const OwnerRule& rule, int32_t depth,
              std::unordered_set<TwString>& visited, bool& cut);

    TwMembershipLookup& m_lookup;
    std::unordered_map<TwString, OwnerRule> m_rules;
    // Decided collections, keyed by owner and path.
    std::unordered_map<TwString, bool> m_decided;
};
