#include "TwDiffSyncRsyncCodec.h"

#include "TwFileHash.h"
#include "TwFullFileProcessor.h"
#include "TwMerkleTreeFileHasher.h"
#include "TwStorage.h"
#include "TwURL.h"

namespace {

class LoadedSignature : public TwDeltaSignature {
public:
    TwRsyncSignature signature;
};

}  // namespace

TwDiffSyncRsyncCodec& TwDiffSyncRsyncCodec::instance() {
    static TwDiffSyncRsyncCodec s_codec;
    return s_codec;
}

std::unique_ptr<TwMerkleTreeFileHash> TwDiffSyncRsyncCodec::hashFile(TwStorageTxn& source) {
    TwMerkleTreeFileHasher hasher(new TwMerkleTreeSHA1HashStrategy);
    return hasher.hashFile(source);
}

std::unique_ptr<TwDeltaSignature> TwDiffSyncRsyncCodec::loadSignature(const TwURL& url) {
    auto loaded = std::make_unique<LoadedSignature>();
    loaded->signature.load(url);
    return loaded;
}

void TwDiffSyncRsyncCodec::writeDelta(TwDeltaSignature& signature, TwURLHandle& input, int64_t size,
                                      TwURLHandle& output) {
    TwRsyncDeltaGenerator generator(static_cast<LoadedSignature&>(signature).signature, output);
    TwFullFileProcessor processor(generator, input, static_cast<uint64_t>(size < 0 ? 0 : size));
    processor.processFull();
}
