#include "TwMerkleTreeFileHasher.h"

#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "TwBackgroundMerkleHasher.h"
#include "TwException.h"
#include "TwFileHash.h"
#include "TwLog.h"
#include "TwStorage.h"
#include "TwURLHandle.h"

TW_LOG_CATEGORY(s_log, "datastore.file.hasher");

namespace {
const uint32_t kLeafSize = 1024;
const int64_t kReadSize = 1048576;
}  // namespace

TwMerkleTreeHashStrategy::~TwMerkleTreeHashStrategy() = default;

// --- SHA-1 strategy ------------------------------------------------------------------------------
//
// A tree over 1024-byte leaves makes two digests per leaf, one of them over only 40 bytes, so the
// fixed cost of each digest weighs as much as the hashing itself. The message-digest (EVP) layer
// of OpenSSL 3 adds a provider dispatch to every init, update and final; the SHA-1 context of the
// same library computes the same digests without it. OpenSSL 3 marks that interface deprecated,
// hence the local silencing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct TwMerkleTreeSHA1HashStrategy::Context {
    SHA_CTX sha;
};

TwMerkleTreeSHA1HashStrategy::TwMerkleTreeSHA1HashStrategy() : m_context(new (std::nothrow) Context) {
    if (!m_context)
        throw TwHashException("Unable to create OpenSSL context");
}

TwMerkleTreeSHA1HashStrategy::~TwMerkleTreeSHA1HashStrategy() { delete m_context; }

TwHashBuffer TwMerkleTreeSHA1HashStrategy::digest(const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                                                  uint32_t secondLength) {
    if (SHA1_Init(&m_context->sha) != 1)
        throw TwHashException("Unable to initialize OpenSSL context for SHA-1 hash");
    if (SHA1_Update(&m_context->sha, first, firstLength) != 1 ||
        (second && SHA1_Update(&m_context->sha, second, secondLength) != 1))
        throw TwHashException("Error computing SHA-1 hash.");
    auto* out = static_cast<uint8_t*>(std::malloc(SHA_DIGEST_LENGTH));
    if (!out)
        throw TwHashException("Error allocating buffer for hash data.");
    if (SHA1_Final(out, &m_context->sha) != 1) {
        std::free(out);
        throw TwHashException("Unable to finalize hash computation.");
    }
    return TwHashBuffer(out, SHA_DIGEST_LENGTH);
}

#pragma GCC diagnostic pop

TwHashBuffer TwMerkleTreeSHA1HashStrategy::combine(const uint8_t* left, uint32_t leftLength, const uint8_t* right,
                                                   uint32_t rightLength) {
    return digest(left, leftLength, right, rightLength);
}

TwHashBuffer TwMerkleTreeSHA1HashStrategy::hashLeaf(const uint8_t* data, uint32_t length) {
    return digest(data, length, nullptr, 0);
}

// --- Node stack ----------------------------------------------------------------------------------

void TwMerkleNodeStack::push(TwHashBuffer hash, int32_t level) {
    while (!m_nodes.empty() && m_nodes.back().level == level) {
        TwHashBuffer combined =
            m_strategy.combine(m_nodes.back().hash.data(), m_nodes.back().hash.length(), hash.data(), hash.length());
        m_nodes.pop_back();
        hash = std::move(combined);
        ++level;
    }
    m_nodes.push_back(Node{level, std::move(hash)});
}

TwHashBuffer TwMerkleNodeStack::collapse() {
    while (m_nodes.size() > 1) {
        Node top = std::move(m_nodes.back());
        m_nodes.pop_back();
        push(std::move(top.hash), top.level + 1);
    }
    if (m_nodes.empty())
        return TwHashBuffer();
    TwHashBuffer root = std::move(m_nodes.back().hash);
    m_nodes.pop_back();
    return root;
}

// --- Hasher --------------------------------------------------------------------------------------

std::unique_ptr<TwFileHasher> makeSHA1MerkleTreeFileHasher() {
    return std::make_unique<TwMerkleTreeFileHasher>(new TwMerkleTreeSHA1HashStrategy());
}

TwMerkleTreeFileHasher::TwMerkleTreeFileHasher(TwMerkleTreeHashStrategy* strategy)
    : m_strategy(strategy), m_stack(*strategy) {}

TwMerkleTreeFileHasher::~TwMerkleTreeFileHasher() = default;

void TwMerkleTreeFileHasher::update(const uint8_t* data, size_t length) {
    // Fed bytes make the input non-empty whoever feeds them, so that a multiple of 1024 bytes
    // fed here never gains an extra empty leaf at the end.
    if (length > 0)
        m_bEmpty = false;
    size_t total = m_pending + length;
    while (total >= kLeafSize) {
        if (m_pending) {
            const uint32_t take = kLeafSize - m_pending;
            std::memcpy(m_leaf + m_pending, data, take);
            m_pending = 0;
            m_stack.push(m_strategy->hashLeaf(m_leaf, kLeafSize), 0);
            data += take;
        } else {
            m_stack.push(m_strategy->hashLeaf(data, kLeafSize), 0);
            data += kLeafSize;
        }
        total -= kLeafSize;
    }
    std::memcpy(m_leaf + m_pending, data, total - m_pending);
    m_pending = static_cast<uint32_t>(total);
}

TwHashBuffer TwMerkleTreeFileHasher::finalize() {
    if (m_pending) {
        m_stack.push(m_strategy->hashLeaf(m_leaf, m_pending), 0);
        m_pending = 0;
    } else if (m_bEmpty) {
        m_stack.push(m_strategy->hashLeaf(m_leaf, 0), 0);
    }
    return m_stack.collapse();
}

void TwMerkleTreeFileHasher::pushSubtree(TwHashBuffer root, int32_t level) {
    m_bEmpty = false;
    m_stack.push(std::move(root), level);
}

namespace {

// Reads the source into the background hasher's blocks, each filled whole but the last, and
// returns the root; the blocks are hashed on the pool while the next ones are read.
TwHashBuffer hashOnPool(TwURLHandle& handle) {
    TwBackgroundMerkleHasher hasher;
    for (;;) {
        std::unique_ptr<TwMerkleHashBlock> block = hasher.takeBlock();
        while (block->room() > 0) {
            const int64_t n = handle.read(block->data.get() + block->used, static_cast<int64_t>(block->room()));
            if (n < 0)
                TW_THROW(s_log, TwStorageException(TW_STORAGE_UNAVAILABLE, u"Read error " + handle.getUrl()));
            if (n == 0)
                break;
            block->used += static_cast<size_t>(n);
        }
        const bool last = block->room() > 0;
        hasher.submit(std::move(block));
        if (last)
            break;
    }
    TwHashBuffer root = hasher.finish();
    if (root.length() < 20)
        throw TwHashException("Unable to finalize hash computation.");
    return root;
}

}  // namespace

std::unique_ptr<TwMerkleTreeFileHash> TwMerkleTreeFileHasher::hashFile(TwStorageTxn& source) {
    TwURLHandle& handle = source.getHandle();
    // A large file read from its start by a fresh SHA-1 hasher: its subtrees are hashed side by side.
    int64_t length = -1;
    if (m_bEmpty && m_pending == 0 && m_stack.size() == 0 &&
        dynamic_cast<TwMerkleTreeSHA1HashStrategy*>(m_strategy.get())) {
        try {
            length = handle.length();
        } catch (const TwStorageException&) {
            // Left to the reads below, which report it as they always have.
        }
    }
    if (length >= kParallelHashMinimum) {
        TwHashBuffer root = hashOnPool(handle);
        return std::make_unique<TwMerkleTreeFileHash>(root.data());
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadSize]);
    for (;;) {
        const int64_t n = handle.read(buffer.get(), kReadSize);
        if (n < 0) {
            // A prefix of the file must never pass for its hash.
            TW_THROW(s_log, TwStorageException(TW_STORAGE_UNAVAILABLE, u"Read error " + handle.getUrl()));
        }
        if (n == 0)
            break;
        m_bEmpty = false;
        update(buffer.get(), static_cast<size_t>(n));
    }
    TwHashBuffer root = finalize();
    if (root.length() < 20)
        throw TwHashException("Unable to finalize hash computation.");
    return std::make_unique<TwMerkleTreeFileHash>(root.data());
}
