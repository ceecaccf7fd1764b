#include "TwLocalVolumeMembershipTester.h"

#include "TwBucketMembershipCache.h"
#include "TwLog.h"
#include "TwMembershipCache.h"
#include "TwMembershipSpec.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

namespace {

constexpr int32_t kMaxDepth = 100;

TwString decisionKey(const TwDsId& owner, const TwPath& path) { return owner.getText() + u"|" + path.getText(); }

}  // namespace

TwLocalVolumeMembershipTester::TwLocalVolumeMembershipTester(const TwQuery& query, TwMembershipLookup& lookup)
    : m_lookup(lookup) {
    for (const TwQuery::TestSpec& spec : query.getTestSpecs()) {
        const auto* recursive = dynamic_cast<const TwRecursiveChildSpec*>(spec.getMemberSpec());
        if (!recursive)
            continue;
        auto inserted = m_rules.emplace(recursive->getVectorId().getText(), OwnerRule{});
        OwnerRule& rule = inserted.first->second;
        if (inserted.second)
            rule.vectorName = recursive->getVectorName();
        rule.includeRemoved = rule.includeRemoved || recursive->getIncludeRemoved();
    }
}

TwLocalVolumeMembershipTester::~TwLocalVolumeMembershipTester() = default;

bool TwLocalVolumeMembershipTester::hasRecursiveChildSpec(const TwQuery& query) {
    for (const TwQuery::TestSpec& spec : query.getTestSpecs())
        if (dynamic_cast<const TwRecursiveChildSpec*>(spec.getMemberSpec()))
            return true;
    return false;
}

bool TwLocalVolumeMembershipTester::counts(const TwRefVectorMembership& m, const OwnerRule& rule, bool own) const {
    if (m.isRemoved() && !(own && rule.includeRemoved))
        return false;
    return rule.vectorName.empty() || m.getVectorName() == rule.vectorName;
}

bool TwLocalVolumeMembershipTester::test(const TwRecord& record, const TwDsId& vectorOwner) {
    if (!vectorOwner.isValid())
        return false;
    auto found = m_rules.find(vectorOwner.getText());
    const OwnerRule rule = found != m_rules.end() ? found->second : OwnerRule{};
    const TwMembershipListPtr memberships = TwBucketMembershipCache::membershipListOf(record);
    for (const TwRefVectorMembership& m : *memberships) {
        if (!counts(m, rule, true))
            continue;
        if (TwDsId(m.getVectorPath()) == vectorOwner || collectionUnder(m.getVectorPath(), vectorOwner, rule))
            return true;
    }
    return false;
}

bool TwLocalVolumeMembershipTester::collectionUnder(const TwPath& path, const TwDsId& owner, const OwnerRule& rule) {
    const TwString key = decisionKey(owner, path);
    auto known = m_decided.find(key);
    if (known != m_decided.end())
        return known->second;
    std::unordered_set<TwString> visited;
    bool cut = false;
    const bool under = walk(path, owner, rule, 1, visited, cut);
    if (under) {
        m_decided[key] = true;
    } else if (!cut) {
        // Nothing reachable from the path reaches the owner: every collection on the way is
        // decided too.
        for (const TwString& seen : visited)
            m_decided[owner.getText() + u"|" + seen] = false;
    }
    return under;
}

bool TwLocalVolumeMembershipTester::walk(const TwPath& path, const TwDsId& owner, const OwnerRule& rule,
                                         int32_t depth, std::unordered_set<TwString>& visited, bool& cut) {
    if (!visited.insert(path.getText()).second)
        return false;
    auto known = m_decided.find(decisionKey(owner, path));
    if (known != m_decided.end())
        return known->second;
    if (depth >= kMaxDepth) {
        TW_LOG_ERROR(s_log, "recursive membership test: maximum recursion depth reached. path = " << path);
        cut = true;
        return false;
    }
    const TwMembershipListPtr memberships = m_lookup.getMemberships(TwDsId(path));
    for (const TwRefVectorMembership& m : *memberships) {
        if (!counts(m, rule, false))
            continue;
        if (TwDsId(m.getVectorPath()) == owner || walk(m.getVectorPath(), owner, rule, depth + 1, visited, cut))
            return true;
    }
    return false;
}
