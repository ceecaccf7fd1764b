// Content hashes, media types and infos, and the file channel's message and status bodies.
#include <gtest/gtest.h>

#include <vector>

#include "TwException.h"
#include "TwExtensionFileInspector.h"
#include "TwFileChannelMsg.h"
#include "TwFileHash.h"
#include "TwMediaType.h"
#include "TwObjectManager.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"

namespace {

const uint8_t kDigest[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xff};

std::vector<uint8_t> bytes(const TwFileHash& h) { return std::vector<uint8_t>(h.getData(), h.getData() + h.getLength()); }

TEST(TwFileHash, Sha1SavesItsTypeAndBytesAndLoadsBackThroughTheFactory) {
    TwSHA1FileHash hash(kDigest);
    TwRecord r;
    hash.save(r);
    EXPECT_EQ(r.getObjectType().getTypeName(), u"TwSHA1FileHash");
    TwContigBuf stored;
    ASSERT_TRUE(r.findField("hash_data").get(stored));
    EXPECT_EQ(std::vector<uint8_t>(stored.data(), stored.data() + stored.length()),
              std::vector<uint8_t>(kDigest, kDigest + 20));

    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, r);
    auto* loaded = dynamic_cast<TwSHA1FileHash*>(object.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(bytes(*loaded), bytes(hash));
    EXPECT_EQ(loaded->getHeaderName(), u"X-Tarnwick-SHA-1");
    EXPECT_EQ(loaded->headerName(), u"X-Tarnwick-SHA-1");
    EXPECT_EQ(loaded->getHashType(), u"sha1");
    EXPECT_EQ(loaded->algorithmName(), u"sha1");
    EXPECT_EQ(TwFileHash().getData(), nullptr);
    EXPECT_EQ(TwFileHash().getLength(), 0u);
}

TEST(TwFileHash, MerkleCloneKeepsItsKindAndBytes) {
    TwMerkleTreeFileHash hash(kDigest);
    std::unique_ptr<TwFileHash> copy = hash.clone();
    ASSERT_NE(dynamic_cast<TwMerkleTreeFileHash*>(copy.get()), nullptr);
    EXPECT_EQ(bytes(*copy), bytes(hash));
    EXPECT_EQ(copy->getHashType(), u"merkle_tree");
    EXPECT_EQ(copy->getHeaderName(), u"");
}

TEST(TwMediaInfo, VideoInfoDefaultsRequiredStatusAndReset) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwVideoInfo"));
    r.set("vpe_status", int32_t(1), TwRecordField::KEEP_FLAGS);
    TwVideoInfo video;
    video.load(r);
    EXPECT_EQ(video.getVideoKey(), u"0");
    EXPECT_FALSE(video.isDeleted());
    video.resetStatus();
    EXPECT_EQ(video.getStatus(), 3);

    EXPECT_EQ(twtest::thrownMessage([&] { TwVideoInfo().load(typestest::without(r, "vpe_status")); }),
              "exchange of vpe_status failed with status 2");

    TwMediaInfo plain;
    plain.setDeleted(true);
    plain.resetStatus();
    EXPECT_TRUE(plain.isDeleted());
}

TEST(TwMediaType, ComparesBytesAndNeedsBothFields) {
    EXPECT_NE(TwMediaType("image", "jpeg"), TwMediaType("Image", "jpeg"));
    EXPECT_EQ(TwMediaType(), TwMediaType());
    TwRecord r;
    TwMediaType().save(r);
    std::string type = "unset";
    EXPECT_EQ(r.get("type", type), 0);
    EXPECT_EQ(type, "");
    TwRecord onlyType;
    onlyType.set("type", std::string("image"), TwRecordField::KEEP_FLAGS);
    TwMediaType m;
    EXPECT_EQ(twtest::thrownMessage([&] { m.load(onlyType); }), "exchange of subtype failed with status 2");
}

TEST(TwExtensionFileInspector, ExtensionsOfTheLastComponentIgnoringCase) {
    struct Case {
        const char16_t* path;
        TwMediaType type;
    } cases[] = {
        {u"/a/x.JPG", TwMediaTypes::IMAGE_JPEG},       {u"/a/x.Jpeg", TwMediaTypes::IMAGE_JPEG},
        {u"/a/x.tif", TwMediaTypes::APPLICATION_OCTET_STREAM}, {u"/a/x.jpe", TwMediaTypes::APPLICATION_OCTET_STREAM},
        {u"/a/x.m4v", TwMediaTypes::APPLICATION_OCTET_STREAM}, {u"/x.mpe", TwMediaTypes::VIDEO_MPEG},
        {u"/x.mpeg", TwMediaTypes::VIDEO_MPEG},        {u"/x.mpg", TwMediaTypes::VIDEO_MPEG},
        {u"/x.tar.js", TwMediaTypes::APPLICATION_JAVASCRIPT}, {u"/a/noext", TwMediaTypes::APPLICATION_OCTET_STREAM},
        {u"/a.b/file", TwMediaTypes::APPLICATION_OCTET_STREAM}, {u"/w.WMV", TwMediaTypes::VIDEO_X_MS_WMV},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TwExtensionFileInspector::mediaTypeOf(TwPath(c.path)), c.type) << toUtf8(c.path);
}

TEST(TwFileChanStatus, NamesOfTheCodes) {
    const char16_t* names[] = {u"ok",
                               u"quota exceeded",
                               u"access denied",
                               u"invalid",
                               u"temporary system error",
                               u"fatal system error",
                               u"file not needed because of hash match",
                               u"file rejected because of hash mismatch"};
    for (uint32_t code = 0; code < 8; ++code)
        EXPECT_EQ(TwString(TwFileChanStatus(code, u"").statusName()), names[code]);
    EXPECT_EQ(TwString(TwFileChanStatus(8, nullptr).statusName()), u"UNKNOWN STATUS CODE");
    TwFileChanStatus none;
    EXPECT_EQ(none.getStatus(), 4294967295u);
    EXPECT_EQ(TwString(none.statusName()), u"UNKNOWN STATUS CODE");
}

TEST(TwFileMsg, DefaultsOptionalFieldsAndHash) {
    TwFileMsg factoryMade;
    EXPECT_EQ(factoryMade.getBytesRequested(), 4294967295LL);
    EXPECT_TRUE(factoryMade.getResumption());

    // A print request's -1 travels whole; a constructed message says it can resume.
    TwFileMsg print(TwPath(u"/tw/7/g"), u"!3_1", 0, -1, nullptr);
    TwRecord r;
    print.save(r);
    bool resumption = false;
    EXPECT_EQ(r.get("resumption", resumption), 0);
    EXPECT_TRUE(resumption);
    TwFileMsg back;
    back.load(r);
    EXPECT_EQ(back.getBytesRequested(), -1);
    EXPECT_EQ(back.getGroupKey(), u"!3_1");

    // Without resumption, transform and hash only the four required fields are written.
    TwFileMsg plain(TwPath(u"/tw/7/g"), u"k", 10, 20, nullptr);
    plain.setResumption(false);
    TwRecord fresh;
    plain.save(fresh);
    EXPECT_EQ(twtest::names(fresh), (std::vector<std::string>{"bytes_requested", "group_key", "group_path", "offset"}));
    TwFileMsg reread;
    reread.load(fresh);
    EXPECT_FALSE(reread.getResumption());

    // A hash of another type loads as none; a file hash is kept.
    TwRecord other(fresh);
    TwRecord notAHash;
    TwMediaType("image", "png").save(notAHash);
    other.set("hash", notAHash, TwRecordField::KEEP_FLAGS);
    TwFileMsg withOther;
    withOther.load(other);
    EXPECT_EQ(withOther.getHash(), nullptr);

    TwFileMsg hashed(TwPath(u"/tw/7/g"), u"k", 0, 5, std::make_unique<TwSHA1FileHash>(kDigest));
    TwRecord h;
    hashed.save(h);
    TwFileMsg withHash;
    withHash.load(h);
    ASSERT_NE(dynamic_cast<TwSHA1FileHash*>(withHash.getHash()), nullptr);
    EXPECT_EQ(bytes(*withHash.getHash()), std::vector<uint8_t>(kDigest, kDigest + 20));

    // A null hash over a stored one leaves an empty value.
    TwFileMsg cleared(TwPath(u"/tw/7/g"), u"k", 0, 5, nullptr);
    cleared.save(h);
    EXPECT_EQ(h.findField("hash").valueType(), TwValue::TYPE_NULL);
}

}  // namespace
