// The application's second registration of the record types changes nothing: every name is
// registered at start-up, so each stored factory and each type path stays as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "TwObject.h"
#include "TwObjectManager.h"
#include "TwRecordTypeRegistry.h"

namespace {

const char16_t* const kNames[] = {
    u"TwAcl",
    u"TwPermissionsSet",
    u"TwAggregationEventField",
    u"TwAggregationEvent",
    u"TwDatastoreEventLog",
    u"TwAuthToken",
    u"TwBranding",
    u"TwBucketAccess",
    u"TwCapability",
    u"TwChange",
    u"TwRenameChange",
    u"TwMoveChange",
    u"TwAddChange",
    u"TwEditChange",
    u"TwDeleteChange",
    u"TwChangeHistory",
    u"TwChidRecord",
    u"TwClientFailureReportObject",
    u"TwClientFailureSummaryReportObject",
    u"TwClientFileTransferFailureReportObject",
    u"TwClientSyncDownloadFailure",
    u"TwCollection",
    u"TwEmail",
    u"TwPhone",
    u"TwContact",
    u"TwContactGroup",
    u"TwUnresolvedContact",
    u"TwCopyDestReady",
    u"TwCopySourceReady",
    u"TwDatastoreCounter",
    u"TwDatastoreObject",
    u"TwDevKeyInfo",
    u"TwDeveloper",
    u"TwFileMsg",
    u"TwFileChanStatus",
    u"TwFileHash",
    u"TwFileInfo",
    u"TwFileGroup",
    u"TwLocalChangeInfo",
    u"TwFileLocalChangeInfo",
    u"TwLoginInfo",
    u"TwLogRequest",
    u"TwMediaInfo",
    u"TwMediaType",
    u"TwMembershipSpec",
    u"TwChildSpec",
    u"TwRecursiveChildSpec",
    u"TwParentSpec",
    u"TwMerkleTreeFileHash",
    u"TwMessageChannel",
    u"TwEmptyMessage",
    u"TwMetric",
    u"TwCounterMetric",
    u"TwGaugeMetric",
    u"TwOrganization",
    u"TwQuery",
    u"TwResourceMetrics",
    u"TwResourceRecord",
    u"TwRecordChanges",
    u"TwRedirectInfo",
    u"TwDatastoreRedirectInfo",
    u"TwRefVectorMembership",
    u"TwSHA1FileHash",
    u"TwShareListElem",
    u"TwReceivedShareInfo",
    u"TwShareRequestBase",
    u"TwShareListAddRequest",
    u"TwShareListRmvRequest",
    u"TwPermSetUpdateRequest",
    u"TwShareUpdateNotificationRequest",
    u"TwUnresolvedShare",
    u"TwStoragePreferences",
    u"TwEqualOp",
    u"TwFieldsNotEqualOp",
    u"TwNotEqualOp",
    u"TwGreaterThanOp",
    u"TwLessThanOp",
    u"TwGreaterThanEqualOp",
    u"TwLessThanEqualOp",
    u"TwAndOp",
    u"TwOrOp",
    u"TwMemberOp",
    u"TwCaselessCompareOp",
    u"TwMapOp",
    u"TwSubObjectOp",
    u"TwFieldAndParentFieldNotEqualOp",
    u"TwUser",
    u"TwReferralRecord",
    u"TwEmailAddrRecord",
    u"TwVersion",
    u"TwVideoInfo",
    u"TwWebLinkInfo",
    u"TwWipeRequest",
    u"TwSearchResult",
    u"TwSearchResult::Document",
    u"TwSearchField",
    u"TwSearchIndexInfo",
    u"TwSearchSubstringQuery",
    u"TwSearchFileNameQuery",
    u"TwSearchTextFieldQuery",
    u"TwSearchFileExtensionQuery",
    u"TwSearchQueryData",
    u"TwSearchQuerySortSpec",
    u"TwSearchQuerySortSpec::SortElement",
    u"TwSearchUserResult",
    u"TwSearchUserResult::User",
    u"TwTransferRates",
    u"TwPublicBulletin",
    u"TwPublicClientPushConfig",
    u"TwQuotaPool",
    u"TwDiffSyncRequest",
    u"TwCacheLimit",
};

TEST(TwRecordTypeRegistry, RegisteringTheListAgainLeavesTheRegistryAsItWas) {
    TwObjectManager& manager = TwObjectManager::instance();
    std::map<std::u16string, std::pair<TwObjectFactory*, TwString>> before;
    for (const char16_t* name : kNames) {
        TwObjectFactory* factory = manager.findFactory(TwString(name), false);
        ASSERT_NE(factory, nullptr) << toUtf8(name) << " is registered at start-up";
        before[name] = {factory, factory->getObjectType().getTypePathText()};
    }
    registerRecordTypes();
    registerRecordTypes();
    for (const char16_t* name : kNames) {
        TwObjectFactory* factory = manager.findFactory(TwString(name), false);
        EXPECT_EQ(factory, before[name].first) << toUtf8(name);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(factory->getObjectType().getTypePathText(), before[name].second) << toUtf8(name);
        // The factory the registry keeps still creates (the list's own factories are gone).
        if (factory->getTypeName() != u"TwTestOp")
            EXPECT_NE(factory->create(), nullptr) << toUtf8(name);
    }
}

}  // namespace
