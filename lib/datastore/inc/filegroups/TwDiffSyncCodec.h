#pragma once
// What the differential sync manager needs of the file transfer code: the Merkle hash of a
// target version, and the rsync delta of a version against the service's signature. The
// transfer code implements it on librsync (TwDiffSyncRsyncCodec) and is handed to the manager.
#include <cstdint>
#include <memory>

class TwMerkleTreeFileHash;
class TwStorageTxn;
class TwURL;
class TwURLHandle;

// A loaded signature, freed with the object.
class TwDeltaSignature {
public:
    virtual ~TwDeltaSignature();
};

class TwDiffSyncCodec {
public:
    virtual ~TwDiffSyncCodec();
    // The SHA-1 Merkle root of the transaction's data; failures throw.
    virtual std::unique_ptr<TwMerkleTreeFileHash> hashFile(TwStorageTxn& source) = 0;
    // Loads the signature stored at the URL; a signature that cannot be parsed throws
    // TwInvalidRsyncSignature.
    virtual std::unique_ptr<TwDeltaSignature> loadSignature(const TwURL& url) = 0;
    // Reads size bytes of the input from its start and writes their delta against the
    // signature to the output; failures throw.
    virtual void writeDelta(TwDeltaSignature& signature, TwURLHandle& input, int64_t size, TwURLHandle& output) = 0;
};
