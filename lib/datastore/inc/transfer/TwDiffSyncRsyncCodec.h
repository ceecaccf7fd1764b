#pragma once
// The differential sync manager's codec on this library's file transfer code: SHA-1 Merkle
// hashes (TwMerkleTreeFileHasher) and librsync deltas (TwRsyncSignature, TwRsyncDeltaGenerator
// fed by TwFullFileProcessor in 64 KiB pieces).
#include "TwDiffSyncCodec.h"

class TwDiffSyncRsyncCodec : public TwDiffSyncCodec {
public:
    // The process's codec, created on first use.
    static TwDiffSyncRsyncCodec& instance();

    std::unique_ptr<TwMerkleTreeFileHash> hashFile(TwStorageTxn& source) override;
    std::unique_ptr<TwDeltaSignature> loadSignature(const TwURL& url) override;
    void writeDelta(TwDeltaSignature& signature, TwURLHandle& input, int64_t size, TwURLHandle& output) override;
};
