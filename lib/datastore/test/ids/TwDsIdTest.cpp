#include <gtest/gtest.h>

#include <string>

#include "TwConfig.h"
#include "TwDsId.h"
#include "TwLocalString.h"
#include "TwTestSupport.h"

namespace {

void configureIds(const TwString& xml) {
    TwConfigManager manager;
    manager.loadString(xml, &TwDsIdManager::instance(), false, false, TwConfigManager::LOCAL);
}

struct ParseCase {
    const char16_t* id;
    bool valid;
    int32_t bucket;
    const char16_t* domain;
    const char16_t* unique;
    const char* reason;  // of a failure
};

TEST(TwDsId, ParsesTheGrammar) {
    const TwString longest(128, u'a');
    const TwString tooLong(129, u'a');
    TwString tooLongWithUpper(129, u'a');
    tooLongWithUpper[100] = u'A';
    const TwString ids[] = {u"/tw/" + fromUtf8("12/") + longest, u"/tw/12/" + tooLong, u"/tw/12/" + tooLongWithUpper};
    const ParseCase cases[] = {
        {u"/tw/1", true, 1, u"tw", u"", nullptr},
        {u"/tw/12/a_9", true, 12, u"tw", u"a_9", nullptr},
        {u"/tw/ 12/a", true, 12, u"tw", u"a", nullptr},  // leading blanks are read over
        {u"/tw/+12/a", true, 12, u"tw", u"a", nullptr},
        {u"/tw/4294967294/a", true, -2, u"tw", u"a", nullptr},
        {u"/tw//12/./ab", true, 12, u"tw", u"ab", nullptr},  // normalized first
        {ids[0].c_str(), true, 12, u"tw", longest.c_str(), nullptr},
        {u"/tw/12/A_9", false, 12, u"tw", u"", "unique part of DsId doesn't conform to [a-z,0-9,_]"},
        {u"/tw/12/a/b", false, 12, u"tw", u"", "unique part of DsId doesn't conform to [a-z,0-9,_]"},
        {u"/tw/12/a-b", false, 12, u"tw", u"", "unique part of DsId doesn't conform to [a-z,0-9,_]"},
        {ids[1].c_str(), false, 12, u"tw", u"", "unique part of DsId is too long"},
        {ids[2].c_str(), false, 12, u"tw", u"", "unique part of DsId doesn't conform to [a-z,0-9,_]"},
        {u"/tw/0/x", false, -1, u"tw", u"", "BucketId set to 0"},
        {u"/tw/4294967295/x", false, -1, u"tw", u"", "BucketId set to -1"},
        {u"/tw/-1/x", false, -1, u"tw", u"", "BucketId set to -1"},
        {u"/tw/4294967296/x", false, -1, u"tw", u"", "Bucket conversion failed"},
        {u"/tw/x/y", false, -1, u"tw", u"", "Bucket conversion failed"},
        {u"/tw/-/y", false, -1, u"tw", u"", "Bucket conversion failed"},
        {u"/tw/12x/y", false, -1, u"tw", u"", "Extra chars at end of bucket"},
        {u"/tw/12 /y", false, -1, u"tw", u"", "Extra chars at end of bucket"},
        {u"/tx/12/x", false, -1, u"", u"", "Incorrect domain"},
        {u"/tw", false, -1, u"", u"", "Incorrect domain"},
        {u"tw/12/x", false, -1, u"", u"", "Incorrect domain"},
        {u"/TW/12/x", false, -1, u"", u"", "Incorrect domain"},
        {u"", false, -1, u"", u"", "Empty DsId"},
    };
    twtest::LogCapture log("datastore.dsid_manager", TW_LEVEL_ERROR);
    for (const ParseCase& c : cases) {
        const TwDsId id(c.id);
        const std::string label = toUtf8(c.id).substr(0, 40);
        TwString domain, unique;
        int32_t bucket = 7;
        EXPECT_EQ(id.parse(domain, bucket, unique, false, false), c.valid) << label;
        EXPECT_EQ(bucket, c.bucket) << label;
        EXPECT_EQ(domain, c.domain) << label;
        EXPECT_EQ(unique, c.unique) << label;
        EXPECT_EQ(id.getBucketId(), c.bucket) << label;
        EXPECT_EQ(id.getDomain(), c.domain) << label;
        EXPECT_EQ(id.getUniquePart(), c.unique) << label;
        EXPECT_EQ(id.isBucketDsId(), TwString(c.unique).empty()) << label;
        EXPECT_EQ(id.isValid(), c.valid) << label;
        if (c.valid)
            continue;
        const std::string message = toUtf8(id.getText()) + ": " + c.reason;
        // The three accessors that log wrote the failure as their whole line.
        log.clear();
        id.getBucketId();
        ASSERT_EQ(log.lines().size(), 1u) << label;
        EXPECT_NE(log.lines()[0].find("[" + message + "]"), std::string::npos) << log.lines()[0];
        if (id.isEmpty())
            continue;
        try {
            id.isValid(true);
            ADD_FAILURE() << label << ": nothing thrown";
        } catch (const TwDsIdException& e) {
            EXPECT_EQ(e.getClassName(), u"TwDsIdException");
            EXPECT_EQ(toUtf8(e.getMessage()), message);
        }
    }
    // The empty id is simply invalid, even when a throw is asked for; silent calls log nothing.
    log.clear();
    EXPECT_FALSE(TwDsId().isValid(true));
    EXPECT_TRUE(TwDsId(u"/tx/1/a").isBucketDsId());
    EXPECT_FALSE(TwDsId(u"/tx/1/a").isValid());
    EXPECT_TRUE(log.lines().empty());
}

TEST(TwDsId, ValueEqualityAndJoining) {
    EXPECT_EQ(TwDsId(u"/tw//12/ab"), TwDsId(u"/tw/12/ab"));
    EXPECT_NE(TwDsId(u"/tw/12/ab"), TwDsId(u"/tw/12/AB"));
    TwDsId copy = TwDsId(u"/tw/12");
    EXPECT_EQ(copy.getSeparator(), u'/');

    TwDsId acl(u"/tw/12/acl");
    acl.append(TwPath(u"__bob"), u'_');  // leading joiners are dropped
    EXPECT_EQ(acl.getText(), u"/tw/12/acl_bob");
    TwDsId version(u"/tw/12/group");
    version.append(TwPath(u"/key1"));
    EXPECT_EQ(version.getText(), u"/tw/12/group/key1");
    TwDsId numbered(u"/tw/12");
    numbered.append(static_cast<uint32_t>(7)).append(static_cast<uint64_t>(5000000000ull), u'_');
    EXPECT_EQ(numbered.getText(), u"/tw/12/7_5000000000");
    TwDsId empty;
    empty.append(TwPath(u"x"));
    EXPECT_EQ(empty.getText(), u"/x");
}

TEST(TwDsIdManager, DomainAndRootBucketFromTheConfiguration) {
    TwDsIdManager& ids = TwDsIdManager::instance();
    EXPECT_TRUE(TwConfigManager::instance().isRegistered(&ids));
    EXPECT_EQ(ids.getRootDsId().getText(), u"/");
    EXPECT_EQ(ids.getDomainDsId().getText(), u"/tw");
    EXPECT_EQ(ids.getRootWorkingDsId().getText(), u"/tw/1");
    EXPECT_EQ(ids.getWorkingDsId(1234).getText(), u"/tw/1234");
    TwPath bucketPath;
    ASSERT_TRUE(TwDsId(u"/tw/1234/a").getBucketPath(bucketPath));
    EXPECT_EQ(bucketPath.getText(), u"/tw/1234");

    configureIds(u"<config/>");  // no element: nothing changes
    EXPECT_EQ(ids.getDomainDsId().getText(), u"/tw");

    configureIds(u"<config><dsid_manager domain='xy' root_bucket='5'/></config>");
    EXPECT_EQ(ids.getRootBucket(), 5);
    EXPECT_EQ(ids.getRootWorkingDsId().getText(), u"/xy/5");
    EXPECT_TRUE(TwDsId(u"/xy/12/a").isValid());
    EXPECT_EQ(TwDsId(u"/xy/12/a").getDomain(), u"xy");
    TwString domain, unique;
    int32_t bucket;
    EXPECT_FALSE(TwDsId(u"/tw/12/a").parse(domain, bucket, unique, false, false));
    EXPECT_THROW(TwDsId(u"/tw/12/a").isValid(true), TwDsIdException);
    // Paths find their bucket below the configured domain too.
    EXPECT_EQ(TwPath(u"/xy/12/a").getBucketId(), 12);

    // A root bucket that is not a number is the element's error, and nothing changes.
    EXPECT_THROW(configureIds(u"<config><dsid_manager domain='zz' root_bucket='one'/></config>"),
                 TwConfigElementException);
    EXPECT_EQ(ids.getRootWorkingDsId().getText(), u"/xy/5");

    configureIds(u"<config><dsid_manager domain='tw' root_bucket='1'/></config>");
    EXPECT_EQ(ids.getRootWorkingDsId().getText(), u"/tw/1");
    EXPECT_TRUE(TwDsId(u"/tw/12/a").isValid());
}

struct BuilderCase {
    TwDsId id;
    const char16_t* text;
    const char* logged;  // the debug line, or null for a builder that writes none
};

TEST(TwDsIdManager, BuildersComposeTheirIdsAndLogThem) {
    TwDsIdManager& m = TwDsIdManager::instance();
    twtest::MessageCapture log("datastore.dsid_manager", TW_LEVEL_DEBUG2);
    const uint64_t beyond32 = (uint64_t(1) << 32) + 5;
    const BuilderCase cases[] = {
        {m.getQuotaDsId(1234), u"/tw/1234/quota", "Quota DsId: /tw/1234/quota"},
        {m.getAcceptedSharesDsId(7), u"/tw/7/accepted_shares", "Accepted Shares DsId: /tw/7/accepted_shares"},
        {m.getPendingSharesDsId(7), u"/tw/7/pending_shares", "Pending Shares DsId: /tw/7/pending_shares"},
        {m.getBlockedSharesDsId(7), u"/tw/7/blocked_shares", "Blocked Shares DsId: /tw/7/blocked_shares"},
        {m.getAclDsId(12, u"bob"), u"/tw/12/acl_bob", "Acl DsId: /tw/12/acl_bob"},
        {m.getBrandingDsId(7), u"/tw/7/branding", nullptr},
        {m.getBucketLockDsId(7), u"/tw/7/lock", "Bucket DsId: /tw/7/lock"},
        {m.getClientSyncCounterDsId(7, 3), u"/tw/7/3_client_sync_ctr", "Client Sync Counter DsId: /tw/7/3_client_sync_ctr"},
        {m.getServerSyncCounterDsId(7, 3), u"/tw/7/3_server_sync_ctr", "Server Sync Counter DsId: /tw/7/3_server_sync_ctr"},
        {m.getDownloadInfoDsId(7), u"/tw/7/download_transfer_rates", "Download Info DsId: /tw/7/download_transfer_rates"},
        {m.getUploadInfoDsId(7), u"/tw/7/upload_transfer_rates", "Upload Info DsId: /tw/7/upload_transfer_rates"},
        {m.getNamedDsId(7, u"thing"), u"/tw/7/thing", "Java DsId: /tw/7/thing for obj thing"},
        {m.getLogRequestDsId(7, u"x"), u"/tw/7/log_request_x", "Log request DsId: /tw/7/log_request_x"},
        {m.getLoginRecordDsId(7), u"/tw/7/logins", "Login record DsId: /tw/7/logins"},
        {m.getUniqueDsId(7, 3, 42), u"/tw/7/3_42", nullptr},
        // The whole 64-bit counter: ids past 2^32 reservations do not repeat earlier ones.
        {m.getUniqueDsId(7, 7, beyond32), u"/tw/7/7_4294967301", nullptr},
        {m.getObjDsId(7), u"/tw/7", nullptr},
        {m.getObjDsId(7, u"obj"), u"/tw/7/obj", nullptr},
        {m.getMetadataGenerationDsId(7), u"/tw/7/metadata_gen", "Metadata generation DsId: /tw/7/metadata_gen"},
        {m.getWebWorkspaceDsId(7), u"/tw/7/0", "Web Workspace DsId: /tw/7/0"},
        {m.getWebRootFolderDsId(7), u"/tw/7/1", "Web Root Folder DsId: /tw/7/1"},
        {m.getWebSyncedFolderDsId(7), u"/tw/7/2", "Web Strovel Folder DsId: /tw/7/2"},
        {m.getWebMobilePhotosFolderDsId(7), u"/tw/7/3", "Web Mobile Photos Folder DsId: /tw/7/3"},
        {m.getRecycleBinWorkspaceDsId(7), u"/tw/7/8", "Recycle Bin Workspace DsId: /tw/7/8"},
        {m.getRecycleBinFolderDsId(7), u"/tw/7/9", "Recycle Bin Folder DsId: /tw/7/9"},
        {m.getRootAlbumsDsId(7), u"/tw/7/10", "Root Albums DsId: /tw/7/10"},
        {m.getMobileAlbumDsId(7), u"/tw/7/11", "Mobile Album DsId: /tw/7/11"},
        {m.getUploadByEmailFolderDsId(7), u"/tw/7/12", "Upload by Email Folder DsId: /tw/7/12"},
        {m.getProtectedFolderDsId(7), u"/tw/7/32", "Protected Folder DsId: /tw/7/32"},
        {m.getPublicBulletinDsId(7), u"/tw/7/public_bulletin", "Public Bulletin DsId: /tw/7/public_bulletin"},
        {m.getPublicClientPushConfigDsId(7), u"/tw/7/public_client_push_config",
         "Public Client Push Config DsId: /tw/7/public_client_push_config"},
        {m.getRecvShareInfoDsId(7, u"t", 9, u"n"), u"/tw/7/ri_t_9_n", "Recv Share Info DsId: /tw/7/ri_t_9_n"},
        {m.getSharedFolderDsId(7, 9, u"docs"), u"/tw/7/shr_9_docs", "Shared folder DsId: /tw/7/shr_9_docs"},
        {m.getSimDsId(7, u"s", 4), u"/tw/7/s_4", "Sim DsId: /tw/7/s_4"},
        {m.getTestDsId(7, u"t", 5, -1), u"/tw/7/t_5", "Test DsId: /tw/7/t_5"},
        {m.getTestDsId(7, u"t", 5, 6), u"/tw/7/t_5_6", "Test DsId: /tw/7/t_5_6"},
        {m.getStoragePrefsDsId(7), u"/tw/7/storage_prefs", "Storage Prefs DsId: /tw/7/storage_prefs"},
        {m.getUpdateStatusDsId(7), u"/tw/7/update_status", "Update status DsId: /tw/7/update_status"},
        {m.getWebPhotosPrefsDsId(7), u"/tw/7/web_photos_prefs", "Web Photos Prefs DsId: /tw/7/web_photos_prefs"},
        {m.getFailedObjectDsId(u"Upload", TwDsId(u"/tw/7/abc"), false), u"/tw/7/failures_upload_abc",
         "Failed object dsId: /tw/7/failures_upload_abc"},
        {m.getFailedObjectDsId(u"Upload", TwDsId(u"/tw/7/abc"), true), u"/tw/1/failures_upload_abc",
         "Failed object dsId: /tw/1/failures_upload_abc"},
        {m.getBucketCounterDsId(), u"/tw/1/userid_ctr", "Bucket Counter DsId: /tw/1/userid_ctr"},
        {m.getVolumeCounterDsId(), u"/tw/1/volid_ctr", "Volume Counter DsId: /tw/1/volid_ctr"},
        {m.getFileVersionCounterDsId(), u"/tw/1/file_version_ctr", "File Version Counter DsId: /tw/1/file_version_ctr"},
        {m.getVolInfoDsId(), u"/tw/1/volinfo", "Vol Info DsId: /tw/1/volinfo"},
        {m.getClientSchemaInfoDsId(), u"/tw/1/schema_info", "Client Schema Info DsId: /tw/1/schema_info"},
        {m.getLoginInfoDsId(), u"/tw/1/login_info", "Login Info DsId: /tw/1/login_info"},
        {m.getRedirectInfoDsId(), u"/tw/1/redirect_info", "Redirect Info DsId: /tw/1/redirect_info"},
        // Logged before the name is joined.
        {m.getFileCacheDsId(u"Thumbs"), u"/tw/1/caches_thumbs", "File Cache DsId: /tw/1/caches for cache Thumbs"},
        {m.getOrganizationRecordsDsId(), u"/tw/1", "Organization Records DsId: /tw/1"},
        {m.getUserRecordsDsId(), u"/tw/1", "User Records DsId: /tw/1"},
        {m.getChidRecordDsId(u"Desk", true), u"/tw/1/desk_chid", "Chid Record DsId: /tw/1/desk_chid for app Desk"},
        {m.getFsSyncChidDsId(), u"/tw/1/fs_sync_chid", "Chid Record DsId: /tw/1/fs_sync_chid for app fs_sync"},
        {m.getKopraChidDsId(true), u"/tw/1/kopra_chid", "Chid Record DsId: /tw/1/kopra_chid for app kopra"},
        {m.getSyncChidDsId(12), u"/tw/1/sync_chid_12", "Chid Record DsId: /tw/1/sync_chid_12"},
        {m.getSyncChidDsId(12, 3), u"/tw/1/sync_chid_12_3", "Chid Record DsId: /tw/1/sync_chid_12_3"},
        {m.getKopraLocalPhotoDsId(TwPath(u"/pics/a.jpg"), true), u"/tw/1/_pics_a.jpg",
         "Kopra Local Photo DsId: /tw/1/_pics_a.jpg"},
        {m.getBucket2WorkingDsId(), u"/tw/2", nullptr},
        {m.getBucket3WorkingDsId(), u"/tw/3", nullptr},
        // Whatever the caller gives is composed, even what the parser refuses.
        {m.getAclDsId(12, u"Bob"), u"/tw/12/acl_Bob", "Acl DsId: /tw/12/acl_Bob"},
    };
    std::vector<std::string> expected;
    for (const BuilderCase& c : cases) {
        EXPECT_EQ(c.id.getText(), c.text);
        if (c.logged)
            expected.push_back(c.logged);
    }
    std::vector<std::string> logged;
    for (const std::string& line : log.messages())
        if (line.rfind("Working DsId: ", 0) != 0)
            logged.push_back(line);
    EXPECT_EQ(logged, expected);
}

TEST(TwDsIdManager, CurrentAndObjectWorkingIds) {
    TwDsIdManager& m = TwDsIdManager::instance();
    // Nobody is signed in: the bucket is -1, which prints as 4294967295 and does not parse.
    const TwDsId current = m.getCurrentWorkingDsId();
    EXPECT_EQ(current.getText(), u"/tw/4294967295");
    EXPECT_FALSE(current.isValid());
    EXPECT_EQ(m.getRootOrCurrentWorkingDsId(false), current);
    EXPECT_EQ(m.getRootOrCurrentWorkingDsId(true).getText(), u"/tw/1");
    EXPECT_EQ(m.getKopraChidDsId(false).getText(), u"/tw/4294967295/kopra_chid");
    EXPECT_EQ(m.getObjectWorkingDsId(TwDsId(u"/tw/55/abc")).getText(), u"/tw/55");
    EXPECT_TRUE(m.hasUniquePart30(TwDsId(u"/tw/55/30")));
    EXPECT_FALSE(m.hasUniquePart30(TwDsId(u"/tw/55/300")));
    EXPECT_FALSE(m.hasUniquePart30(TwDsId(u"/tw/55")));

    configureIds(u"<config><dsid_manager root_bucket='5'/></config>");
    for (const TwDsId& id : {m.getVolInfoDsId(), m.getFileCacheDsId(u"x"), m.getFsSyncChidDsId(),
                             m.getBucketCounterDsId(), m.getSyncChidDsId(3), m.getUserRecordsDsId()})
        EXPECT_TRUE(id.getText() == u"/tw/5" || id.getText().rfind(u"/tw/5/", 0) == 0) << toUtf8(id.getText());
    EXPECT_EQ(m.getQuotaDsId(1234).getText(), u"/tw/1234/quota");  // bucket ids keep their bucket
    configureIds(u"<config><dsid_manager root_bucket='1'/></config>");
    EXPECT_EQ(m.getVolInfoDsId().getText(), u"/tw/1/volinfo");
}

TEST(TwDsIdManager, SpecialFolderNamesComeFromTheStringTables) {
    auto provider = [](const TwString& xml) {
        auto p = std::make_unique<TwLocalStringProvider>(false);
        TwConfigManager mgr;
        mgr.loadString(xml, p.get(), false, false, TwConfigManager::LOCAL);
        return p;
    };
    // Built-in texts when no table has the keys.
    EXPECT_EQ(TwDsIdManager::getRecycleBinFolderName(), u"Deleted Files");
    EXPECT_EQ(TwDsIdManager::getRecycleBinWorkspaceName(), u"Recycle Bin");
    EXPECT_EQ(TwDsIdManager::getWebSyncedFolderName(), u"My Quillow");
    EXPECT_EQ(TwDsIdManager::getWebMobilePhotosFolderName(), u"Mobile Photos");
    EXPECT_EQ(TwDsIdManager::getWebRootFolderName(), u"Web Archive");
    EXPECT_EQ(TwDsIdManager::getWebWorkspaceName(), u"Web");
    TwLocalString::instance().registerProvider(
        u"fg_TEST", provider(u"<c><local_string name='Strovel' value='Mein Quillow'/>"
                             u"<local_string name='Quillow Email Uploaded' value='never'/></c>"));
    EXPECT_EQ(TwDsIdManager::getWebSyncedFolderName(u"fg_TEST"), u"Mein Quillow");
    EXPECT_EQ(TwDsIdManager::getRecycleBinFolderName(u"fg_TEST"), u"Deleted Files");
    // The upload-by-e-mail name is fixed: no table is asked.
    EXPECT_EQ(TwDsIdManager::getUploadByEmailFolderName(), u"Quillow Email Uploaded");
}

}  // namespace
