#pragma once
// Content hashes of file versions and media state of file groups: small records that travel
// inside other records.
//
// A file hash keeps only its bytes ("hash_data", a byte string, required, flag 128); the kind of
// hash is the record's type:
//     TwFileHash            header name empty               hash type empty
//     TwSHA1FileHash        header name "X-Tarnwick-SHA-1"  hash type "sha1"
//     TwMerkleTreeFileHash  header name empty               hash type "merkle_tree" (the
//                           20-byte root of a SHA-1 Merkle tree over 1024-byte blocks)
// Each kind answers to two names for its header and type (getHeaderName/headerName,
// getHashType/algorithmName), and a media info to two for its deleted flag (setDeleted/setFlag),
// as different callers know them.
//
// Media infos: TwMediaInfo "d" (bool, default false: deleted); TwVideoInfo adds "vpe_status"
// (int32, required: state of the service's video processing) and "video_key" (text, default
// "0"; a new video info holds the empty text).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "TwObject.h"
#include "TwString.h"

class TwContigBuf;
class TwMediaType;

class TwFileHash : public TwObject {
public:
    TwFileHash();
    TwFileHash(const TwFileHash&) = default;
    TwFileHash& operator=(const TwFileHash&) = default;
    ~TwFileHash() override;

    void exchange(TwRecordExchange& ex) override;

    virtual TwString getHeaderName() const { return TwString(); }
    virtual TwString getHashType() const { return TwString(); }
    // A new hash of the same type and bytes, built through the object factory from the saved
    // record; null when the factory does not give a file hash.
    virtual std::unique_ptr<TwFileHash> clone() const;

    TwString headerName() const { return getHeaderName(); }
    TwString algorithmName() const { return getHashType(); }

    // The bytes and their count; null and 0 without data.
    const uint8_t* getData() const;
    size_t getLength() const;
    void setData(const uint8_t* data, size_t length);

protected:
    // Holds exactly the 20 bytes.
    explicit TwFileHash(const uint8_t digest[20]);

private:
    std::shared_ptr<TwContigBuf> m_data;
};

class TwSHA1FileHash : public TwFileHash {
public:
    TwSHA1FileHash() = default;
    explicit TwSHA1FileHash(const uint8_t digest[20]) : TwFileHash(digest) {}
    TwString getHeaderName() const override { return u"X-Tarnwick-SHA-1"; }
    TwString getHashType() const override { return u"sha1"; }
};

class TwMerkleTreeFileHash : public TwFileHash {
public:
    TwMerkleTreeFileHash() = default;
    explicit TwMerkleTreeFileHash(const uint8_t root[20]) : TwFileHash(root) {}
    TwString getHashType() const override { return u"merkle_tree"; }
};

class TwMediaInfo : public TwObject {
public:
    TwMediaInfo() = default;
    ~TwMediaInfo() override;

    void exchange(TwRecordExchange& ex) override;
    virtual void setDeleted(bool deleted) { m_deleted = deleted; }
    // The name the file transfer knows setDeleted by.
    void setFlag(bool deleted) { setDeleted(deleted); }
    // Nothing for a plain media info.
    virtual void resetStatus() {}
    bool isDeleted() const { return m_deleted; }

protected:
    void exchangeDeleted(TwRecordExchange& ex);

private:
    bool m_deleted = false;
};

class TwVideoInfo : public TwMediaInfo {
public:
    TwVideoInfo() = default;
    ~TwVideoInfo() override;

    void exchange(TwRecordExchange& ex) override;
    // Sets "vpe_status" to 3.
    void resetStatus() override { m_status = 3; }
    // A new video info for a media type whose main type is that of the video types ("video",
    // any subtype); empty for any other.
    static std::shared_ptr<TwVideoInfo> createForMediaType(const TwMediaType& type);

    int32_t getStatus() const { return m_status; }
    void setStatus(int32_t status) { m_status = status; }
    const TwString& getVideoKey() const { return m_videoKey; }
    void setVideoKey(const TwString& key) { m_videoKey = key; }

private:
    int32_t m_status = 0;
    TwString m_videoKey;
};
