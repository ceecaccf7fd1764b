#pragma once
// Ids of datastore objects.
//
// A TwDsId is a path of the form /tw/<bucket>/<unique part>: the domain dsid, a bucket number
// (decimal, neither 0 nor 4294967295) and an optional unique part of 1 to 128 characters
// "a"-"z", "0"-"9" or "_". An id without a unique part names the bucket itself. The domain
// comes from TwDsIdManager (configured by the element `dsid_manager`):
//     <dsid_manager domain="tw" protocol="" root_bucket="1"/>
#include <cstdint>
#include <initializer_list>

#include "TwConfigListener.h"
#include "TwPath.h"

class TwDsId : public TwPath {
public:
    TwDsId() : TwPath(u'/') {}
    TwDsId(const TwString& text) : TwPath(text, u'/') {}
    TwDsId(const char16_t* text) : TwPath(text, u'/') {}
    TwDsId(const TwPath& path) : TwPath(path.getText(), u'/') {}

    // Checks the id against the grammar. The outputs start as empty, -1 and empty; the bucket
    // is set as soon as it is accepted, the unique part only when every check passed. A
    // failure throws TwDsIdException "<id>: <reason>" when asked, else logs that text at error
    // when asked, and returns false.
    bool parse(TwString& domain, int32_t& bucket, TwString& unique, bool throwOnError, bool logOnError) const;
    // The bucket, or -1 when the parse failed before the bucket was accepted (failures logged).
    int32_t getBucketId() const;
    // The domain text ("tw"), empty when the domain does not match (failures logged).
    TwString getDomain() const;
    // The unique part, empty unless the whole id is valid (failures logged).
    TwString getUniquePart() const;
    // True when no unique part comes out, which includes every id that does not parse.
    bool isBucketDsId() const;
    // False for the empty id (never throwing); otherwise the parse, never logging.
    bool isValid(bool throwOnError = false) const;

    // Adds a component after "/", or with a joiner glues it to the last component after that
    // character ("/tw/12/acl" joined by '_' with "bob" gives "/tw/12/acl_bob"). Numbers are
    // written in decimal.
    TwDsId& append(uint32_t number, char16_t joiner = 0);
    TwDsId& append(uint64_t number, char16_t joiner = 0);
    TwDsId& append(const TwPath& path, char16_t joiner = 0);

    bool operator==(const TwDsId& other) const { return getText() == other.getText(); }
    bool operator!=(const TwDsId& other) const { return !(*this == other); }
};

// The process-wide keeper of the domain and the root bucket.
class TwDsIdManager : public TwConfigListener {
public:
    static TwDsIdManager& instance();

    // Reads the attributes of the child `dsid_manager`; an absent element changes nothing.
    void configure(TwConfigElement* root) override;

    // "/" without a protocol, else the protocol joined with ":/".
    TwPath getRootDsId() const;
    // The root joined with the domain: "/tw" by default.
    TwDsId getDomainDsId() const;
    int32_t getRootBucket() const { return m_rootBucket; }
    // The domain dsid joined with the bucket in decimal ("/tw/1234").
    TwDsId getWorkingDsId(uint32_t bucket) const;
    // The working dsid of the root bucket.
    TwDsId getRootWorkingDsId() const;
    // The working dsid of the signed-in user's bucket; before sign-in the bucket is -1, which
    // prints as 4294967295 and does not parse.
    TwDsId getCurrentWorkingDsId() const;
    // The root working dsid when asked, else the current one.
    TwDsId getRootOrCurrentWorkingDsId(bool useRoot) const;
    // The working dsid of the id's own bucket.
    TwDsId getObjectWorkingDsId(const TwDsId& dsid) const;
    // Whether the id's unique part is "30".
    bool hasUniquePart30(const TwDsId& dsid) const;
    // The well-known id of the stored server redirect: the root working dsid followed by
    // "redirect_info".
    void getRedirectInfoId(TwDsId& out) const;

    // Well-known ids. Each starts from a working dsid (of the bucket passed, or of the root
    // bucket for the installation-wide objects), adds its fixed parts and logs the result.
    // None fails: whatever the caller passes is composed, even text the parser would refuse.
    TwDsId getAcceptedSharesDsId(uint32_t bucket) const;
    TwDsId getPendingSharesDsId(uint32_t bucket) const;
    TwDsId getBlockedSharesDsId(uint32_t bucket) const;
    TwDsId getAclDsId(uint32_t bucket, const TwString& name) const;
    TwDsId getBrandingDsId(uint32_t bucket) const;
    TwDsId getBucketLockDsId(uint32_t bucket) const;
    TwDsId getClientSyncCounterDsId(uint32_t bucket, uint32_t volumeId) const;
    TwDsId getServerSyncCounterDsId(uint32_t bucket, uint32_t volumeId) const;
    TwDsId getDownloadInfoDsId(uint32_t bucket) const;
    TwDsId getUploadInfoDsId(uint32_t bucket) const;
    TwDsId getNamedDsId(uint32_t bucket, const TwString& name) const;
    TwDsId getLogRequestDsId(uint32_t bucket, const TwString& name) const;
    TwDsId getLoginRecordDsId(uint32_t bucket) const;
    // <volume id>_<counter>, the whole 64-bit counter in decimal.
    TwDsId getUniqueDsId(uint32_t bucket, uint32_t volumeId, uint64_t counter) const;
    // The id a volume hands out for a new object in the bucket: the same form, from the volume's
    // id and a change id it has just taken.
    TwDsId makeUniqueDsId(uint32_t bucket, uint32_t volumeId, uint64_t changeId) const {
        return getUniqueDsId(bucket, volumeId, changeId);
    }
    // The bucket's working dsid, or the named object in it (null or empty: none).
    TwDsId getObjDsId(uint32_t bucket, const char16_t* name = nullptr) const;
    TwDsId getMetadataGenerationDsId(uint32_t bucket) const;
    TwDsId getWebWorkspaceDsId(uint32_t bucket) const;
    TwDsId getWebRootFolderDsId(uint32_t bucket) const;
    TwDsId getWebSyncedFolderDsId(uint32_t bucket) const;
    TwDsId getWebMobilePhotosFolderDsId(uint32_t bucket) const;
    TwDsId getRecycleBinWorkspaceDsId(uint32_t bucket) const;
    TwDsId getRecycleBinFolderDsId(uint32_t bucket) const;
    TwDsId getRootAlbumsDsId(uint32_t bucket) const;
    TwDsId getMobileAlbumDsId(uint32_t bucket) const;
    TwDsId getUploadByEmailFolderDsId(uint32_t bucket) const;
    TwDsId getProtectedFolderDsId(uint32_t bucket) const;
    TwDsId getPublicBulletinDsId(uint32_t bucket) const;
    TwDsId getPublicClientPushConfigDsId(uint32_t bucket) const;
    TwDsId getQuotaDsId(uint32_t bucket) const;
    TwDsId getRecvShareInfoDsId(uint32_t bucket, const TwString& text, uint32_t n, const TwString& name) const;
    TwDsId getSharedFolderDsId(uint32_t bucket, uint32_t sharingBucket, const TwString& name) const;
    TwDsId getSimDsId(uint32_t bucket, const TwString& name, uint32_t n) const;
    // <name>_<n>_<m>, or <name>_<n> when m is -1.
    TwDsId getTestDsId(uint32_t bucket, const TwString& name, int32_t n, int32_t m) const;
    TwDsId getStoragePrefsDsId(uint32_t bucket) const;
    TwDsId getUpdateStatusDsId(uint32_t bucket) const;
    TwDsId getWebPhotosPrefsDsId(uint32_t bucket) const;
    // failures_<kind lower-cased>_<the object's unique part>, in bucket 1 or the object's.
    TwDsId getFailedObjectDsId(const TwString& kind, const TwDsId& object, bool bucketOne) const;
    TwDsId getBucketCounterDsId() const;
    TwDsId getVolumeCounterDsId() const;
    TwDsId getFileVersionCounterDsId() const;
    TwDsId getVolInfoDsId() const;
    TwDsId getClientSchemaInfoDsId() const;
    TwDsId getLoginInfoDsId() const;
    TwDsId getRedirectInfoDsId() const;
    // caches_<name lower-cased> under the root working dsid.
    TwDsId getFileCacheDsId(const TwString& name) const;
    TwDsId getOrganizationRecordsDsId() const;
    TwDsId getUserRecordsDsId() const;
    // <app lower-cased>_chid under the root or the current working dsid.
    TwDsId getChidRecordDsId(const TwString& app, bool useRoot) const;
    TwDsId getFsSyncChidDsId() const;
    TwDsId getKopraChidDsId(bool useRoot) const;
    TwDsId getSyncChidDsId(uint32_t bucket) const;
    TwDsId getSyncChidDsId(uint32_t bucket, uint32_t priority) const;
    // The path's text with every "/" replaced by "_", under the root or the current dsid.
    TwDsId getKopraLocalPhotoDsId(const TwPath& path, bool useRoot) const;
    TwDsId getBucket2WorkingDsId() const;
    TwDsId getBucket3WorkingDsId() const;

    // Default names of the special folders: the local string of the key in the given table,
    // then in the default one, then the built-in text.
    static TwString getRecycleBinFolderName(const char16_t* table = nullptr);
    static TwString getRecycleBinWorkspaceName(const char16_t* table = nullptr);
    static TwString getWebSyncedFolderName(const char16_t* table = nullptr);
    static TwString getWebMobilePhotosFolderName(const char16_t* table = nullptr);
    static TwString getWebRootFolderName(const char16_t* table = nullptr);
    static TwString getWebWorkspaceName(const char16_t* table = nullptr);
    // Fixed, never looked up.
    static TwString getUploadByEmailFolderName();

    TwDsIdManager(const TwDsIdManager&) = delete;
    TwDsIdManager& operator=(const TwDsIdManager&) = delete;

private:
    TwDsIdManager();

    // The base followed by the first piece as a new component and each further piece joined
    // with "_"; logged at debug2 as the label and the id unless the label is null.
    TwDsId compose(TwDsId base, std::initializer_list<TwString> pieces, const char* label) const;
    ~TwDsIdManager() override;

    TwPath m_domain;
    TwPath m_protocol;
    int32_t m_rootBucket = 1;
};
