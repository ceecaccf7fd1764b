#pragma once
// A file's content hasher, as the upload queue uses it: the queue hashes every version before
// it hands it out, through a hasher that a factory makes for each file (the file transfer
// provides the SHA-1 Merkle-tree hasher).
#include <functional>
#include <memory>

class TwMerkleTreeFileHash;
class TwStorageTxn;

class TwFileHasher {
public:
    virtual ~TwFileHasher();
    // Hashes the data of a read transaction through its URL handle; neither closes nor frees it.
    virtual std::unique_ptr<TwMerkleTreeFileHash> hashFile(TwStorageTxn& source) = 0;
};

// Makes a new hasher for one file.
using TwFileHasherFactory = std::function<std::unique_ptr<TwFileHasher>()>;
