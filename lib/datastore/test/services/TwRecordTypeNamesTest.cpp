// The registry of record types as any reader of records sees it: every registered name creates
// an object of its own class, whose type path is the chain of base names of the table up to the
// root. Nothing here names a class of the datastore: the names alone reach the classes, as they
// do for a record that arrives from a peer. Later libraries add their rows to this table.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TwException.h"
#include "TwObject.h"
#include "TwObjectManager.h"
#include "TwString.h"

namespace {

struct Row {
    const char16_t* name;
    const char16_t* base;
    bool abstract;
};

// The registered names of this build with their registered bases; the class of each is the
// class of that name (a nested class with "::").
const std::vector<Row>& registryRows() {
    static const std::vector<Row> rows = {
        {u"TwAcl", u"TwDatastoreObject", false},
        {u"TwPermissionsSet", u"TwObject", false},
        {u"TwAggregationEventField", u"TwObject", false},
        {u"TwAggregationEvent", u"TwObject", false},
        {u"TwDatastoreEventLog", u"TwDatastoreObject", false},
        {u"TwAuthToken", u"TwObject", false},
        {u"TwBranding", u"TwDatastoreObject", false},
        {u"TwBucketAccess", u"TwDatastoreObject", false},
        {u"TwCapability", u"TwObject", false},
        {u"TwChange", u"TwObject", false},
        {u"TwRenameChange", u"TwChange", false},
        {u"TwMoveChange", u"TwChange", false},
        {u"TwAddChange", u"TwChange", false},
        {u"TwEditChange", u"TwChange", false},
        {u"TwDeleteChange", u"TwChange", false},
        {u"TwChangeHistory", u"TwObject", false},
        {u"TwChidRecord", u"TwDatastoreObject", false},
        {u"TwClientFailureReportObject", u"TwDatastoreObject", false},
        {u"TwClientFailureSummaryReportObject", u"TwClientFailureReportObject", false},
        {u"TwClientFileTransferFailureReportObject", u"TwClientFailureReportObject", false},
        {u"TwClientSyncDownloadFailure", u"TwClientFailureReportObject", false},
        {u"TwCollection", u"TwDatastoreObject", false},
        {u"TwEmail", u"TwObject", false},
        {u"TwPhone", u"TwObject", false},
        {u"TwContact", u"TwDatastoreObject", false},
        {u"TwContactGroup", u"TwCollection", false},
        {u"TwUnresolvedContact", u"TwDatastoreObject", false},
        {u"TwCopyDestReady", u"TwTestOp", false},
        {u"TwCopySourceReady", u"TwTestOp", false},
        {u"TwDatastoreCounter", u"TwDatastoreObject", false},
        {u"TwDatastoreObject", u"TwObject", false},
        {u"TwDevKeyInfo", u"TwObject", false},
        {u"TwDeveloper", u"TwDatastoreObject", false},
        {u"TwFileMsg", u"TwObject", false},
        {u"TwFileChanStatus", u"TwObject", false},
        {u"TwFileHash", u"TwObject", false},
        {u"TwFileInfo", u"TwObject", false},
        {u"TwFileGroup", u"TwDatastoreObject", false},
        {u"TwLocalChangeInfo", u"TwObject", false},
        {u"TwFileLocalChangeInfo", u"TwLocalChangeInfo", false},
        {u"TwLoginInfo", u"TwObject", false},
        {u"TwLogRequest", u"TwDatastoreObject", false},
        {u"TwMediaInfo", u"TwObject", false},
        {u"TwMediaType", u"TwObject", false},
        {u"TwMembershipSpec", u"TwObject", false},
        {u"TwChildSpec", u"TwMembershipSpec", false},
        {u"TwRecursiveChildSpec", u"TwMembershipSpec", false},
        {u"TwParentSpec", u"TwMembershipSpec", false},
        {u"TwMerkleTreeFileHash", u"TwFileHash", false},
        {u"TwMessageChannel", u"TwObject", false},
        {u"TwEmptyMessage", u"TwObject", false},
        {u"TwMetric", u"TwObject", false},
        {u"TwCounterMetric", u"TwMetric", false},
        {u"TwGaugeMetric", u"TwMetric", false},
        {u"TwOrganization", u"TwDatastoreObject", false},
        {u"TwQuery", u"TwObject", false},
        {u"TwResourceMetrics", u"TwDatastoreObject", false},
        {u"TwResourceRecord", u"TwObject", false},
        {u"TwRecordChanges", u"TwObject", false},
        {u"TwRedirectInfo", u"TwObject", false},
        {u"TwDatastoreRedirectInfo", u"TwDatastoreObject", false},
        {u"TwRefVectorMembership", u"TwObject", false},
        {u"TwSHA1FileHash", u"TwFileHash", false},
        {u"TwShareListElem", u"TwDatastoreObject", false},
        {u"TwReceivedShareInfo", u"TwDatastoreObject", false},
        {u"TwShareRequestBase", u"TwDatastoreObject", false},
        {u"TwShareListAddRequest", u"TwShareRequestBase", false},
        {u"TwShareListRmvRequest", u"TwShareRequestBase", false},
        {u"TwPermSetUpdateRequest", u"TwShareRequestBase", false},
        {u"TwShareUpdateNotificationRequest", u"TwShareRequestBase", false},
        {u"TwUnresolvedShare", u"TwDatastoreObject", false},
        {u"TwStoragePreferences", u"TwDatastoreObject", false},
        {u"TwEqualOp", u"TwTestOp", false},
        {u"TwFieldsNotEqualOp", u"TwTestOp", false},
        {u"TwNotEqualOp", u"TwTestOp", false},
        {u"TwGreaterThanOp", u"TwTestOp", false},
        {u"TwLessThanOp", u"TwTestOp", false},
        {u"TwGreaterThanEqualOp", u"TwTestOp", false},
        {u"TwLessThanEqualOp", u"TwTestOp", false},
        {u"TwAndOp", u"TwTestOp", false},
        {u"TwOrOp", u"TwTestOp", false},
        {u"TwMemberOp", u"TwMapOp", false},
        {u"TwCaselessCompareOp", u"TwTestOp", false},
        {u"TwMapOp", u"TwTestOp", false},
        {u"TwSubObjectOp", u"TwTestOp", false},
        {u"TwFieldAndParentFieldNotEqualOp", u"TwTestOp", false},
        {u"TwUser", u"TwDatastoreObject", false},
        {u"TwReferralRecord", u"TwObject", false},
        {u"TwEmailAddrRecord", u"TwObject", false},
        {u"TwVersion", u"TwObject", false},
        {u"TwVideoInfo", u"TwMediaInfo", false},
        {u"TwWebLinkInfo", u"TwObject", false},
        {u"TwWipeRequest", u"TwDatastoreObject", false},
        {u"TwAuthResponse", u"TwObject", false},
        {u"TwAuthenticationRequest", u"TwObject", false},
        {u"TwCreateChanState", u"TwObject", false},
        {u"TwHelloRequest", u"TwObject", false},
        {u"TwHelloResponse", u"TwObject", false},
        {u"TwRedirectionEndPoint", u"TwObject", false},
        {u"TwQuery::TestSpec", u"TwObject", false},
        {u"TwTestOp", u"TwObject", true},
        {u"TwAcl::AclElem", u"TwObject", false},
        {u"TwClientFailureSummaryReportObject::SummaryInfo", u"TwObject", false},
        {u"TwClientFileTransferFailureReportObject::FailureInfo", u"TwObject", false},
        {u"TwSearchResult", u"TwObject", false},
        {u"TwSearchResult::Document", u"TwObject", false},
        {u"TwSearchField", u"TwObject", false},
        {u"TwSearchIndexInfo", u"TwObject", false},
        {u"TwSearchQuerySpec", u"TwObject", true},
        {u"TwSearchQueryFilterSpec", u"TwObject", true},
        {u"TwSearchSubstringQuery", u"TwSearchQuerySpec", false},
        {u"TwSearchFileNameQuery", u"TwSearchSubstringQuery", false},
        {u"TwSearchTextFieldQuery", u"TwSearchQuerySpec", false},
        {u"TwSearchFileExtensionQuery", u"TwSearchQuerySpec", false},
        {u"TwSearchQueryData", u"TwObject", false},
        {u"TwSearchQuerySortSpec", u"TwObject", false},
        {u"TwSearchQuerySortSpec::SortElement", u"TwObject", false},
        {u"TwSearchUserResult", u"TwObject", false},
        {u"TwSearchUserResult::User", u"TwObject", false},
        {u"TwTransferRates", u"TwDatastoreObject", false},
        {u"TwPublicBulletin", u"TwCollection", false},
        {u"TwPublicClientPushConfig", u"TwCollection", false},
        {u"TwQuotaPool", u"TwCollection", false},
        {u"TwDiffSyncRequest", u"TwFileGroup", false},
    };
    return rows;
}

std::string demangled(const std::type_info& type) {
    int status = 0;
    char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : type.name();
    std::free(text);
    return out;
}

// The name, then the base of each name from the table, up to but without the root.
std::vector<TwString> expectedPath(const TwString& name) {
    std::map<TwString, TwString> bases;
    for (const Row& row : registryRows())
        bases[row.name] = row.base;
    std::vector<TwString> path;
    for (TwString at = name; at != u"TwObject"; at = bases.at(at))
        path.push_back(at);
    return path;
}

TEST(TwRecordTypeRegistry, EveryNameCreatesItsClassWithTheTablesBaseChain) {
    TwObjectManager& manager = TwObjectManager::instance();
    for (const Row& row : registryRows()) {
        const std::string name = toUtf8(row.name);
        TwObjectFactory* factory = manager.findFactory(TwString(row.name), false);
        ASSERT_NE(factory, nullptr) << name;
        EXPECT_EQ(factory->getObjectType().getComponents(), expectedPath(row.name)) << name;
        if (row.abstract)
            continue;
        std::unique_ptr<TwObject> object;
        manager.createObject(object, TwString(row.name), false);
        ASSERT_NE(object, nullptr) << name;
        EXPECT_EQ(demangled(typeid(*object)), name);
        EXPECT_EQ(object->getObjectType().getComponents(), expectedPath(row.name)) << name;
    }
}

TEST(TwRecordTypeRegistry, ExamplePaths) {
    TwObjectManager& manager = TwObjectManager::instance();
    auto path = [&](const char16_t* name) {
        return toUtf8(manager.findFactory(TwString(name), false)->getObjectType().getTypePathText());
    };
    EXPECT_EQ(path(u"TwMemberOp"), "TwMemberOp.TwMapOp.TwTestOp");
    EXPECT_EQ(path(u"TwContactGroup"), "TwContactGroup.TwCollection.TwDatastoreObject");
    EXPECT_EQ(path(u"TwShareListAddRequest"), "TwShareListAddRequest.TwShareRequestBase.TwDatastoreObject");
    EXPECT_EQ(path(u"TwVersion"), "TwVersion") << "a direct child of the root has one name";
    for (const char16_t* op : {u"TwEqualOp", u"TwNotEqualOp", u"TwGreaterThanOp", u"TwLessThanOp",
                               u"TwGreaterThanEqualOp", u"TwLessThanEqualOp", u"TwCaselessCompareOp", u"TwAndOp",
                               u"TwOrOp", u"TwFieldsNotEqualOp"}) {
        const auto& components = manager.findFactory(TwString(op), false)->getObjectType().getComponents();
        ASSERT_EQ(components.size(), 2u) << toUtf8(op);
        EXPECT_EQ(components.back(), u"TwTestOp");
    }
    EXPECT_EQ(manager.findFactory(TwString(u"TestSpec"), false), nullptr) << "a nested class only by its full name";
    EXPECT_NE(manager.findFactory(TwString(u"TwQuery::TestSpec"), false), nullptr);
}

TEST(TwRecordTypeRegistry, AbstractAndUnknownNames) {
    TwObjectManager& manager = TwObjectManager::instance();
    std::unique_ptr<TwObject> object;
    try {
        manager.createObject(object, TwString(u"TwTestOp"), false);
        ADD_FAILURE() << "an abstract class was created";
    } catch (const TwRecordException& e) {
        EXPECT_EQ(e.getMessage(), u"Cannot instantiate abstract class: TwTestOp");
    }
    manager.createObject(object, TwString(u"TwNoSuchRecordType"), false);
    EXPECT_EQ(object, nullptr);
    manager.createObject(object, TwString(u"TwNoSuchRecordType"), true);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(demangled(typeid(*object)), "TwObject");
}

}  // namespace
