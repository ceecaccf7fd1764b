#include "TwRecordTypeRegistry.h"

#include <memory>
#include <vector>

#include "TwAcl.h"
#include "TwAggregationEvent.h"
#include "TwAuthToken.h"
#include "TwBucketAccess.h"
#include "TwCapability.h"
#include "TwChangeHistory.h"
#include "TwClientFailureReport.h"
#include "TwCollection.h"
#include "TwContact.h"
#include "TwCopyReadyOps.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreRedirectInfo.h"
#include "TwDeveloper.h"
#include "TwDiffSyncRequest.h"
#include "TwEmptyMessage.h"
#include "TwFileChannelMsg.h"
#include "TwFileGroup.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFileRemovalRequest.h"
#include "TwInvalidUploadRecord.h"
#include "TwLoginInfo.h"
#include "TwMediaType.h"
#include "TwMembershipSpec.h"
#include "TwMessageChannel.h"
#include "TwMetric.h"
#include "TwPermissionsSet.h"
#include "TwPublicBulletin.h"
#include "TwPublicClientPushConfig.h"
#include "TwQuery.h"
#include "TwCacheLimit.h"
#include "TwQuota.h"
#include "TwQuotaPool.h"
#include "TwRecordChanges.h"
#include "TwRedirectInfo.h"
#include "TwRefVectorMembership.h"
#include "TwSearchFieldQueries.h"
#include "TwSearchQueryData.h"
#include "TwSearchQuerySpec.h"
#include "TwSearchResult.h"
#include "TwSharing.h"
#include "TwStoragePreferences.h"
#include "TwTestOp.h"
#include "TwTransferRates.h"
#include "TwUser.h"
#include "TwVersion.h"
#include "TwWebLinkInfo.h"
#include "TwWipeRequest.h"

namespace {

using Factories = std::vector<std::unique_ptr<TwObjectFactory>>;

template <class T>
void add(Factories& factories, const char16_t* typeName, const char16_t* baseTypeName) {
    factories.push_back(std::make_unique<TwObjectFactoryT<T>>(typeid(T), typeName, baseTypeName));
}

}  // namespace

void registerRecordTypes() {
    Factories factories;
    factories.reserve(102);
    add<TwAcl>(factories, u"TwAcl", u"TwDatastoreObject");
    add<TwPermissionsSet>(factories, u"TwPermissionsSet", u"TwObject");
    add<TwAggregationEventField>(factories, u"TwAggregationEventField", u"TwObject");
    add<TwAggregationEvent>(factories, u"TwAggregationEvent", u"TwObject");
    add<TwDatastoreEventLog>(factories, u"TwDatastoreEventLog", u"TwDatastoreObject");
    add<TwAuthToken>(factories, u"TwAuthToken", u"TwObject");
    add<TwBranding>(factories, u"TwBranding", u"TwDatastoreObject");
    add<TwBucketAccess>(factories, u"TwBucketAccess", u"TwDatastoreObject");
    add<TwCapability>(factories, u"TwCapability", u"TwObject");
    add<TwChange>(factories, u"TwChange", u"TwObject");
    add<TwRenameChange>(factories, u"TwRenameChange", u"TwChange");
    add<TwMoveChange>(factories, u"TwMoveChange", u"TwChange");
    add<TwAddChange>(factories, u"TwAddChange", u"TwChange");
    add<TwEditChange>(factories, u"TwEditChange", u"TwChange");
    add<TwDeleteChange>(factories, u"TwDeleteChange", u"TwChange");
    add<TwCacheLimit>(factories, u"TwCacheLimit", u"TwDatastoreObject");
    add<TwChangeHistory>(factories, u"TwChangeHistory", u"TwObject");
    add<TwChidRecord>(factories, u"TwChidRecord", u"TwDatastoreObject");
    add<TwClientFailureReportObject>(factories, u"TwClientFailureReportObject", u"TwDatastoreObject");
    add<TwClientFailureSummaryReportObject>(factories, u"TwClientFailureSummaryReportObject", u"TwClientFailureReportObject");
    add<TwClientFileTransferFailureReportObject>(factories, u"TwClientFileTransferFailureReportObject", u"TwClientFailureReportObject");
    add<TwClientSyncDownloadFailure>(factories, u"TwClientSyncDownloadFailure", u"TwClientFailureReportObject");
    add<TwCollection>(factories, u"TwCollection", u"TwDatastoreObject");
    add<TwEmail>(factories, u"TwEmail", u"TwObject");
    add<TwPhone>(factories, u"TwPhone", u"TwObject");
    add<TwContact>(factories, u"TwContact", u"TwDatastoreObject");
    add<TwContactGroup>(factories, u"TwContactGroup", u"TwCollection");
    add<TwUnresolvedContact>(factories, u"TwUnresolvedContact", u"TwDatastoreObject");
    add<TwCopyDestReady>(factories, u"TwCopyDestReady", u"TwTestOp");
    add<TwCopySourceReady>(factories, u"TwCopySourceReady", u"TwTestOp");
    add<TwDatastoreCounter>(factories, u"TwDatastoreCounter", u"TwDatastoreObject");
    add<TwDatastoreObject>(factories, u"TwDatastoreObject", u"TwObject");
    add<TwDevKeyInfo>(factories, u"TwDevKeyInfo", u"TwObject");
    add<TwDeveloper>(factories, u"TwDeveloper", u"TwDatastoreObject");
    add<TwFileMsg>(factories, u"TwFileMsg", u"TwObject");
    add<TwFileChanStatus>(factories, u"TwFileChanStatus", u"TwObject");
    add<TwFileHash>(factories, u"TwFileHash", u"TwObject");
    add<TwFileInfo>(factories, u"TwFileInfo", u"TwObject");
    add<TwFileGroup>(factories, u"TwFileGroup", u"TwDatastoreObject");
    add<TwLocalChangeInfo>(factories, u"TwLocalChangeInfo", u"TwObject");
    add<TwFileLocalChangeInfo>(factories, u"TwFileLocalChangeInfo", u"TwLocalChangeInfo");
    add<TwLoginInfo>(factories, u"TwLoginInfo", u"TwObject");
    add<TwLogRequest>(factories, u"TwLogRequest", u"TwDatastoreObject");
    add<TwMediaInfo>(factories, u"TwMediaInfo", u"TwObject");
    add<TwMediaType>(factories, u"TwMediaType", u"TwObject");
    add<TwMembershipSpec>(factories, u"TwMembershipSpec", u"TwObject");
    add<TwChildSpec>(factories, u"TwChildSpec", u"TwMembershipSpec");
    add<TwRecursiveChildSpec>(factories, u"TwRecursiveChildSpec", u"TwMembershipSpec");
    add<TwParentSpec>(factories, u"TwParentSpec", u"TwMembershipSpec");
    add<TwMerkleTreeFileHash>(factories, u"TwMerkleTreeFileHash", u"TwFileHash");
    add<TwMessageChannel>(factories, u"TwMessageChannel", u"TwObject");
    add<TwEmptyMessage>(factories, u"TwEmptyMessage", u"TwObject");
    add<TwMetric>(factories, u"TwMetric", u"TwObject");
    add<TwCounterMetric>(factories, u"TwCounterMetric", u"TwMetric");
    add<TwGaugeMetric>(factories, u"TwGaugeMetric", u"TwMetric");
    add<TwOrganization>(factories, u"TwOrganization", u"TwDatastoreObject");
    add<TwQuery>(factories, u"TwQuery", u"TwObject");
    add<TwResourceMetrics>(factories, u"TwResourceMetrics", u"TwDatastoreObject");
    add<TwResourceRecord>(factories, u"TwResourceRecord", u"TwObject");
    add<TwRecordChanges>(factories, u"TwRecordChanges", u"TwObject");
    add<TwRedirectInfo>(factories, u"TwRedirectInfo", u"TwObject");
    add<TwDatastoreRedirectInfo>(factories, u"TwDatastoreRedirectInfo", u"TwDatastoreObject");
    add<TwRefVectorMembership>(factories, u"TwRefVectorMembership", u"TwObject");
    add<TwSHA1FileHash>(factories, u"TwSHA1FileHash", u"TwFileHash");
    add<TwShareListElem>(factories, u"TwShareListElem", u"TwDatastoreObject");
    add<TwReceivedShareInfo>(factories, u"TwReceivedShareInfo", u"TwDatastoreObject");
    add<TwShareRequestBase>(factories, u"TwShareRequestBase", u"TwDatastoreObject");
    add<TwShareListAddRequest>(factories, u"TwShareListAddRequest", u"TwShareRequestBase");
    add<TwShareListRmvRequest>(factories, u"TwShareListRmvRequest", u"TwShareRequestBase");
    add<TwPermSetUpdateRequest>(factories, u"TwPermSetUpdateRequest", u"TwShareRequestBase");
    add<TwShareUpdateNotificationRequest>(factories, u"TwShareUpdateNotificationRequest", u"TwShareRequestBase");
    add<TwUnresolvedShare>(factories, u"TwUnresolvedShare", u"TwDatastoreObject");
    add<TwStoragePreferences>(factories, u"TwStoragePreferences", u"TwDatastoreObject");
    add<TwEqualOp>(factories, u"TwEqualOp", u"TwTestOp");
    add<TwFieldsNotEqualOp>(factories, u"TwFieldsNotEqualOp", u"TwTestOp");
    add<TwNotEqualOp>(factories, u"TwNotEqualOp", u"TwTestOp");
    add<TwGreaterThanOp>(factories, u"TwGreaterThanOp", u"TwTestOp");
    add<TwLessThanOp>(factories, u"TwLessThanOp", u"TwTestOp");
    add<TwGreaterThanEqualOp>(factories, u"TwGreaterThanEqualOp", u"TwTestOp");
    add<TwLessThanEqualOp>(factories, u"TwLessThanEqualOp", u"TwTestOp");
    add<TwAndOp>(factories, u"TwAndOp", u"TwTestOp");
    add<TwOrOp>(factories, u"TwOrOp", u"TwTestOp");
    add<TwMemberOp>(factories, u"TwMemberOp", u"TwMapOp");
    add<TwCaselessCompareOp>(factories, u"TwCaselessCompareOp", u"TwTestOp");
    add<TwMapOp>(factories, u"TwMapOp", u"TwTestOp");
    add<TwSubObjectOp>(factories, u"TwSubObjectOp", u"TwTestOp");
    add<TwFieldAndParentFieldNotEqualOp>(factories, u"TwFieldAndParentFieldNotEqualOp", u"TwTestOp");
    add<TwUser>(factories, u"TwUser", u"TwDatastoreObject");
    add<TwReferralRecord>(factories, u"TwReferralRecord", u"TwObject");
    add<TwEmailAddrRecord>(factories, u"TwEmailAddrRecord", u"TwObject");
    add<TwVersion>(factories, u"TwVersion", u"TwObject");
    add<TwVideoInfo>(factories, u"TwVideoInfo", u"TwMediaInfo");
    add<TwWebLinkInfo>(factories, u"TwWebLinkInfo", u"TwObject");
    add<TwWipeRequest>(factories, u"TwWipeRequest", u"TwDatastoreObject");
    add<TwSearchResult>(factories, u"TwSearchResult", u"TwObject");
    add<TwSearchResult::Document>(factories, u"TwSearchResult::Document", u"TwObject");
    add<TwSearchField>(factories, u"TwSearchField", u"TwObject");
    add<TwSearchIndexInfo>(factories, u"TwSearchIndexInfo", u"TwObject");
    add<TwSearchSubstringQuery>(factories, u"TwSearchSubstringQuery", u"TwSearchQuerySpec");
    add<TwSearchFileNameQuery>(factories, u"TwSearchFileNameQuery", u"TwSearchSubstringQuery");
    add<TwSearchTextFieldQuery>(factories, u"TwSearchTextFieldQuery", u"TwSearchQuerySpec");
    add<TwSearchFileExtensionQuery>(factories, u"TwSearchFileExtensionQuery", u"TwSearchQuerySpec");
    add<TwSearchQueryData>(factories, u"TwSearchQueryData", u"TwObject");
    add<TwSearchQuerySortSpec>(factories, u"TwSearchQuerySortSpec", u"TwObject");
    add<TwSearchQuerySortSpec::SortElement>(factories, u"TwSearchQuerySortSpec::SortElement", u"TwObject");
    add<TwSearchUserResult>(factories, u"TwSearchUserResult", u"TwObject");
    add<TwSearchUserResult::User>(factories, u"TwSearchUserResult::User", u"TwObject");
    add<TwTransferRates>(factories, u"TwTransferRates", u"TwDatastoreObject");
    add<TwPublicBulletin>(factories, u"TwPublicBulletin", u"TwCollection");
    add<TwPublicClientPushConfig>(factories, u"TwPublicClientPushConfig", u"TwCollection");
    add<TwQuotaPool>(factories, u"TwQuotaPool", u"TwCollection");
    add<TwDiffSyncRequest>(factories, u"TwDiffSyncRequest", u"TwFileGroup");
    add<TwFileRemovalRequest>(factories, u"TwFileRemovalRequest", u"TwDatastoreObject");
    add<TwInvalidUploadRecord>(factories, u"TwInvalidUploadRecord", u"TwDatastoreObject");
    // Last built, first destroyed; the registry keeps none of them (it holds its own copies).
    while (!factories.empty())
        factories.pop_back();
}
