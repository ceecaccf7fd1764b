// File versions: loaded defaults, the upload priority migration and classes, download
// priorities, linking to real files through the storage manager, copies and the raw accessors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "FileTestSupport.h"
#include <fstream>
#include <iterator>

#include "TwAuditDump.h"
#include "TwException.h"
#include "TwFileInfo.h"
#include "TwLocalStorageTestSupport.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"
#include "TwUploadPriority.h"

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const uint8_t kDigest[20] = {9, 8, 7};
const int64_t kNow = 1700000000;

TwRecord minimal() {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwFileInfo"));
    r.set("total_size", int64_t(10), kKeep);
    r.set("present_on_server", true, kKeep);
    return r;
}

TEST(TwFileInfo, LoadWithoutOptionalFieldsGivesTheDefaults) {
    TwFileInfo info;
    info.load(minimal());
    EXPECT_TRUE(info.isLocalCopyReleased());
    EXPECT_EQ(info.getCacheName(), u"Cache None");
    EXPECT_EQ(info.getMediaType(), TwMediaType("application", "octet-stream"));
    EXPECT_EQ(info.getTimeAdded(), -1);
    EXPECT_EQ(info.getLocalSize(), -1);
    EXPECT_EQ(info.getUploadPriority(), 0u);
    EXPECT_EQ(info.getFileHash(), nullptr);
}

TEST(TwFileInfo, OldStylePrioritiesMigrateOnLoad) {
    twtest::MessageCapture log("datastore.file.info", TW_LEVEL_DEBUG2);
    struct Case {
        uint32_t stored;
        uint32_t loaded;
    } cases[] = {{3, 1156337343u}, {0, 0}, {165191049u, 165191049u}, {1, 165191049u}, {6, 2147483647u}};
    for (const Case& c : cases) {
        TwRecord r = minimal();
        r.set("upload_priority", c.stored, kKeep);
        r.set("storage_key", TwString(u"file:///k"), kKeep);
        TwFileInfo info;
        info.load(r);
        EXPECT_EQ(info.getUploadPriority(), c.loaded) << c.stored;
    }
    bool logged = false;
    for (const std::string& m : log.messages())
        logged = logged || m.find("Resetting upload priority upon migration. key:file:///k old=3 new=1156337343") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(TwFileInfo, DownloadPriorityBySize) {
    struct Case {
        int64_t size;
        uint32_t priority;
    } cases[] = {{-1, 0x55555554u},      {131072, 0x55555554u},  {131073, 0x3FFFFFFFu},
                 {4194304, 0x3FFFFFFFu}, {4194305, 0x2AAAAAAAu}};
    for (const Case& c : cases) {
        TwFileInfo info;
        info.setTotalSize(c.size);
        EXPECT_EQ(info.getDownloadPriority(), c.priority) << c.size;
    }
}

TEST(TwFileInfo, AutoUploadPriorityBySizeAndAge) {
    typestest::FixedClock clock(kNow * 1000000);
    struct Case {
        int64_t size;
        int64_t age;
        uint32_t priority;
    } cases[] = {
        {1048576, 3600, 1982292588u},         // level 1
        {1048577, 8 * 86400, 825955245u},     // level 8
        {1048576, 86399, 1982292588u},        // still under a day
        {1048577, 86400, 1321528392u},        // level 5
        {209715201, 604801, 165191049u},      // level 12
        {-5, -100, 1982292588u},              // negative size, modified in the future: classes 0
    };
    for (const Case& c : cases) {
        TwFileInfo info;
        info.setTotalSize(c.size);
        info.setLastModified(kNow - c.age);
        EXPECT_EQ(info.getAutoUploadPriority(), c.priority) << c.size << " " << c.age;
    }
    EXPECT_EQ(uploadAgeClass(kNow + 10), 0);
    EXPECT_EQ(uploadAgeClass(INT64_MIN / 2), 2);
    EXPECT_EQ(uploadAgeClass(INT64_MIN), 2);
    EXPECT_EQ(uploadAgeClass(INT64_MAX, -10), 0);
    EXPECT_EQ(uploadPriorityOfLevel(13), 1u);
    EXPECT_EQ(uploadPriorityOfLevel(0), 1u);
    EXPECT_FALSE(isOldStyleUploadPriority(0));
    EXPECT_TRUE(isOldStyleUploadPriority(1));
    EXPECT_FALSE(isOldStyleUploadPriority(165191049u));
    EXPECT_EQ(uploadPriorityOfOldGrade(6), 2147483647u);
    EXPECT_EQ(uploadPriorityOfOldGrade(3), 1156337343u);
    EXPECT_EQ(highestUploadPriority(), 1982292588u);
    EXPECT_EQ(lowestUploadPriority(), 165191049u);
}

class LinkToFile : public ::testing::Test {
protected:
    twtest::LocalStorageScope m_storage;
    ScratchDir m_dir;
};

TEST_F(LinkToFile, ARealFileGivesSizesTimeMediaTypeAndLocalCopy) {
    const std::string path = m_dir.native("x.JPG");
    m_dir.write("x.JPG", "0123456789");
    struct utimbuf times = {1600000000, 1600000000};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);

    TwFileInfo info;
    info.setAutoUploadPriorityEnabled(true);
    typestest::FixedClock clock(int64_t(1600000000 + 3600) * 1000000);
    info.linkToLocalFile(TwDsId(fromUtf8(path)));
    EXPECT_EQ(info.getTotalSize(), 10);
    EXPECT_EQ(info.getLocalSize(), 10);
    EXPECT_EQ(info.getLastModified(), 1600000000);
    EXPECT_EQ(info.getMediaType(), TwMediaTypes::IMAGE_JPEG);
    EXPECT_TRUE(info.hasLocalCopy());
    EXPECT_TRUE(info.isLocalCopyReleased());
    EXPECT_EQ(info.getStorageKey(), u"file://" + fromUtf8(path));
    EXPECT_EQ(info.getStorageClass(), u"");
    EXPECT_EQ(info.getUploadPriority(), 1982292588u);

    // A priority already set stays.
    TwFileInfo keeps;
    keeps.setAutoUploadPriorityEnabled(true);
    keeps.setUploadPriority(5);
    keeps.linkToLocalFile(TwDsId(fromUtf8(path)));
    EXPECT_EQ(keeps.getUploadPriority(), 5u);
}

TEST_F(LinkToFile, AMissingFileThrowsAndChangesNothing) {
    twtest::MessageCapture log("datastore.file.info", TW_LEVEL_ERROR);
    TwFileInfo info;
    info.setTotalSize(77);
    info.setStorageKey(u"before");
    bool thrown = false;
    try {
        info.linkToLocalFile(TwDsId(fromUtf8(m_dir.native("missing.txt"))));
    } catch (const TwIoException& e) {
        thrown = true;
        EXPECT_EQ(e.getMessage(), u"TwFileInfo::linkToFile failed");
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(log.hasErrorLine("TwFileInfo.cpp", "TwFileInfo::linkToFile: file does not exist at key file://" +
                                                       m_dir.native("missing.txt")));
    EXPECT_EQ(info.getTotalSize(), 77);
    EXPECT_EQ(info.getStorageKey(), u"before");
    EXPECT_FALSE(info.hasLocalCopy());

    // A key that no provider serves has no transaction at all.
    log.clear();
    EXPECT_THROW(info.linkToFile(u"mogile://x", u"", TwMediaTypes::TEXT_PLAIN), TwIoException);
    EXPECT_TRUE(log.hasErrorLine("TwFileInfo.cpp", "TwFileInfo::linkToFile: !storageTxnPtr.get () mogile://x"));
}

TEST(TwFileInfo, CopiesCloneHashesAndAssignmentFromAVersionWithoutHashClearsIt) {
    TwFileInfo source;
    TwSHA1FileHash sha(kDigest);
    source.setFileHash(&sha);
    TwFileInfo copy(source);
    ASSERT_NE(copy.getFileHash(), nullptr);
    EXPECT_NE(copy.getFileHash(), source.getFileHash());
    EXPECT_EQ(copy.getFileHash()->getHashType(), u"sha1");

    TwFileInfo plain;
    copy = plain;
    EXPECT_EQ(copy.getFileHash(), nullptr);

    TwFileInfo ex;
    TwMerkleTreeFileHash merkle(kDigest);
    ex.setFileHashEx(&merkle);
    ex.setFileHashEx(nullptr);
    ASSERT_NE(ex.getFileHash(), nullptr);
    EXPECT_EQ(ex.getFileHash()->getHashType(), u"merkle_tree");
}

TEST(TwFileInfo, HashesOfAnotherTypeLoadAsNone) {
    TwRecord r = minimal();
    TwRecord media;
    TwMediaType("a", "b").save(media);
    r.set("file_hash", media, kKeep);
    TwFileInfo info;
    info.load(r);
    EXPECT_EQ(info.getFileHash(), nullptr);

    // Replacing a stored hash by one of another kind changes the stored type.
    TwFileInfo hashed;
    TwSHA1FileHash sha(kDigest);
    hashed.setFileHash(&sha);
    TwRecord out = minimal();
    hashed.save(out);
    TwFileInfo other;
    TwMerkleTreeFileHash merkle(kDigest);
    other.setFileHash(&merkle);
    other.save(out);
    EXPECT_EQ(twtest::sub(out, "file_hash").getObjectType().getTypeName(), u"TwMerkleTreeFileHash");
}

TEST(TwFileInfo, DependenciesRefuseASecondKey) {
    twtest::MessageCapture log("datastore.file.info", TW_LEVEL_ERROR);
    TwFileInfo info;
    EXPECT_TRUE(info.addDependency(u"k", u"v1"));
    EXPECT_FALSE(info.addDependency(u"k", u"v2"));
    EXPECT_TRUE(log.hasErrorLine("TwFileInfo.cpp", "Attempt to insert dependency for which a key already exists: k : v2"));
    EXPECT_EQ(info.getDependency(u"k"), u"v1");
    EXPECT_EQ(info.getDependency(u"other"), u"");
    EXPECT_TRUE(info.removeDependency(u"k"));
    EXPECT_FALSE(info.removeDependency(u"k"));
}

TEST(TwFileInfo, RawRecordAccessors) {
    struct Case {
        const char16_t* previous;
        bool branch;
    } cases[] = {{u"!branch", true}, {u"!Branch", false}, {u"!branch ", false}, {u"", false}};
    for (const Case& c : cases) {
        TwRecord r = minimal();
        r.set("previous_key", TwString(c.previous), kKeep);
        EXPECT_EQ(TwFileInfo::isBranchRecord(r), c.branch) << toUtf8(c.previous);
    }
    EXPECT_FALSE(TwFileInfo::isBranchRecord(minimal()));

    TwRecord r = minimal();
    bool missing = false;
    EXPECT_FALSE(TwFileInfo::hasPendingCopyDestination(r, &missing));
    EXPECT_TRUE(missing);
    TwFileInfo info;
    info.load(r);
    info.addCopyDestination(u"/tw/1/a");
    info.markCopyDestinationDone(u"/tw/1/a");
    info.save(r);
    EXPECT_FALSE(TwFileInfo::hasPendingCopyDestination(r, &missing));
    EXPECT_FALSE(missing);
    info.addCopyDestination(u"/tw/1/b");
    info.save(r);
    EXPECT_TRUE(TwFileInfo::hasPendingCopyDestination(r, &missing));

    EXPECT_EQ(twtest::thrownMessage([&] { TwFileInfo::storageKeyOf(r); }), "field lookup failed: storage_key");
    bool found = true;
    EXPECT_EQ(TwFileInfo::previousKeyOf(r, &found), u"");
    EXPECT_FALSE(found);
    TwFileInfo::setLocalPreviousKeyOf(r, u"!1_2");
    EXPECT_EQ(TwFileInfo::previousKeyOf(r, &found), u"!1_2");
    EXPECT_TRUE(found);
    EXPECT_FALSE(TwFileInfo::tempDoNotPruneOf(r));
    TwFileInfo::setTempDoNotPruneOf(r, true);
    EXPECT_TRUE(TwFileInfo::tempDoNotPruneOf(r));
    EXPECT_EQ(r.findField("temp_do_not_prune").flags(), TwRecordField::MANUALLY_RESOLVED);
    TwFileInfo::setNotHeadRevisionOf(r);
    EXPECT_TRUE(TwFileInfo::notHeadRevisionOf(r));
    EXPECT_EQ(TwFileInfo::sourceDsidOf(r), TwDsId());
}

}  // namespace

namespace {

TEST(TwFileInfo, AuditDumpLeavesOutTheUsualValues) {
    ScratchDir dir;
    auto dumpOf = [&](const TwFileInfo& info) {
        {
            TwAuditDump dump;
            EXPECT_TRUE(dump.open(dir.tw("audit.xml")));
            dump.startElement("version");
            info.writeAudit(dump);
            dump.endElement();
        }
        std::ifstream in(dir.native("audit.xml"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    TwFileInfo usual;
    usual.setPresentOnServer(true);
    usual.setDownloadRequested();
    usual.setStorageKey(u"file:///k");
    const std::string text = dumpOf(usual);
    EXPECT_NE(text.find("storage_key=\"file:///k\""), std::string::npos) << text;
    for (const char* absent : {"priority=", "previous_key=", "on_server=", "marked_for_download="})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << text;
    EXPECT_NE(text.find("locked_by_user=\"false\""), std::string::npos) << text;

    TwFileInfo other;
    other.setUploadPriority(7);
    other.setPreviousKey(u"!1_1");
    const std::string more = dumpOf(other);
    for (const char* present : {"priority=\"7\"", "previous_key=\"!1_1\"", "on_server=\"false\"",
                                "marked_for_download=\"false\""})
        EXPECT_NE(more.find(present), std::string::npos) << present << more;
}

}  // namespace
