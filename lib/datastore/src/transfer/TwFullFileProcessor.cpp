#include "TwFullFileProcessor.h"

#include <librsync.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "TwLog.h"
#include "TwURL.h"
#include "TwURLHandle.h"

TW_LOG_CATEGORY(s_log, "datastore.file.processor");

namespace {
const size_t kChunkSize = 65536;

// Frees a job whatever leaves the scope.
struct JobGuard {
    rs_job_t* job;
    ~JobGuard() {
        if (job)
            rs_job_free(job);
    }
};
}  // namespace

TwFileProcessor::~TwFileProcessor() = default;

// --- Signature -----------------------------------------------------------------------------------

TwRsyncSignature::~TwRsyncSignature() { free(); }

void TwRsyncSignature::free() {
    if (m_signature) {
        rs_free_sumset(m_signature);
        m_signature = nullptr;
    }
}

void TwRsyncSignature::load(const TwURL& url) {
    free();
    TwURLHandle handle(url, 0, -1, true);
    if (!handle.open(true))
        TW_THROW(s_log, TwIoException(u"Failed to open URL: " + url.getText()));
    rs_signature_t* signature = nullptr;
    JobGuard guard{rs_loadsig_begin(&signature)};
    // A signature that fails to load is never left half-built.
    auto discard = [&signature] {
        if (signature)
            rs_free_sumset(signature);
        signature = nullptr;
    };
    std::vector<char> buffer(kChunkSize);
    for (;;) {
        const int64_t n = handle.read(reinterpret_cast<uint8_t*>(buffer.data()), static_cast<int64_t>(kChunkSize));
        if (n < 0) {
            discard();
            TW_THROW(s_log, TwIoException(u"Error reading from URL: " + url.getText()));
        }
        rs_buffers_t buffers{};
        if (n > 0) {
            buffers.next_in = buffer.data();
            buffers.avail_in = static_cast<size_t>(n);
            buffers.eof_in = 0;
            if (rs_job_iter(guard.job, &buffers) != RS_BLOCKED) {
                discard();
                TW_THROW(s_log, TwInvalidRsyncSignature());
            }
            continue;
        }
        buffers.eof_in = 1;
        if (rs_job_iter(guard.job, &buffers) != RS_DONE || !signature || rs_build_hash_table(signature) != RS_DONE) {
            discard();
            TW_THROW(s_log, TwInvalidRsyncSignature());
        }
        break;
    }
    m_signature = signature;
}

// --- Delta generator -----------------------------------------------------------------------------

TwRsyncDeltaGenerator::TwRsyncDeltaGenerator(TwRsyncSignature& signature, TwURLHandle& output) : m_output(output) {
    if (!m_output.open(false))
        TW_THROW(s_log, TwIoException(u"Failed to open handle for URL " + m_output.getUrl()));
    m_job = rs_delta_begin(signature.get());
}

TwRsyncDeltaGenerator::~TwRsyncDeltaGenerator() {
    if (m_job)
        rs_job_free(m_job);
    try {
        m_output.close();
    } catch (...) {
        TW_LOG_ERROR(s_log, "closing the delta output failed");
    }
}

void TwRsyncDeltaGenerator::writeOut(const uint8_t* data, size_t length) {
    if (length == 0)
        return;
    bool written = false;
    try {
        written = m_output.write(data, static_cast<int64_t>(length));
    } catch (const TwStorageException&) {
        written = false;
    }
    if (!written)
        TW_THROW(s_log, TwFileProcessingException(u"Failed to write to handle for URL " + m_output.getUrl()));
}

int TwRsyncDeltaGenerator::processInput(const uint8_t* data, uint64_t length) {
    if (length == 0)
        return 0;
    if (!m_job)
        TW_THROW(s_log, TwFileProcessingException(u"TwRsyncDeltaGenerator::processInput: delta already finished"));
    uint8_t out[kChunkSize];
    rs_buffers_t buffers{};
    buffers.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    buffers.avail_in = static_cast<size_t>(length);
    buffers.eof_in = 0;
    rs_result result;
    do {
        buffers.next_out = reinterpret_cast<char*>(out);
        buffers.avail_out = kChunkSize;
        result = rs_job_iter(m_job, &buffers);
        writeOut(out, kChunkSize - buffers.avail_out);
    } while (buffers.avail_in > 0 && result == RS_BLOCKED);
    if (result != RS_DONE && result != RS_BLOCKED)
        TW_THROW(s_log, TwFileProcessingException(fromUtf8(rs_strerror(result))));
    if (buffers.avail_in > 0)
        TW_THROW(s_log, TwFileProcessingException(u"TwRsyncDeltaGenerator::processInput: Failed to consume all input"));
    return 0;
}

void TwRsyncDeltaGenerator::finish() {
    if (!m_job)
        return;
    uint8_t out[kChunkSize];
    rs_buffers_t buffers{};
    buffers.eof_in = 1;
    rs_result result;
    do {
        buffers.next_out = reinterpret_cast<char*>(out);
        buffers.avail_out = kChunkSize;
        result = rs_job_iter(m_job, &buffers);
        writeOut(out, kChunkSize - buffers.avail_out);
    } while (result == RS_BLOCKED);
    m_output.close();
    rs_job_free(m_job);
    m_job = nullptr;
    if (result != RS_DONE)
        TW_THROW(s_log, TwFileProcessingException(fromUtf8(rs_strerror(result))));
}

// --- Full-file processor -------------------------------------------------------------------------

TwFullFileProcessor::TwFullFileProcessor(TwFileProcessor& processor, TwURLHandle& input, uint64_t byteCount)
    : m_processor(processor), m_input(input), m_byteCount(byteCount), m_chunk(nullptr) {
    if (!m_input.open(true))
        TW_THROW(s_log, TwIoException(u"TwFullFileProcessor: Failed to open input file"));
    m_chunk = static_cast<uint8_t*>(std::malloc(kChunkSize));
    if (!m_chunk)
        throw std::bad_alloc();
}

TwFullFileProcessor::~TwFullFileProcessor() {
    std::free(m_chunk);
    try {
        m_input.close();
    } catch (...) {
        TW_LOG_ERROR(s_log, "closing the input failed");
    }
}

void TwFullFileProcessor::processFull() {
    uint64_t processed = 0;
    while (processed < m_byteCount) {
        const uint64_t n = std::min<uint64_t>(m_byteCount - processed, kChunkSize);
        try {
            // Read straight into the chunk: the bytes need no second copy.
            const int64_t got = m_input.read(m_chunk, static_cast<int64_t>(n));
            if (got < 0 || static_cast<uint64_t>(got) < n) {
                TW_LOG_ERROR(s_log, "processFull: read from input file returned " << got << " bytes, expected " << n);
                TW_THROW(s_log, TwIoException(u"input file read failed"));
            }
        } catch (const TwIoException& e) {
            TW_LOG_ERROR(s_log, "read from input file failed with exception: " << e);
            throw;
        }
        processed += n;
        try {
            m_processor.processInput(m_chunk, n);
        } catch (const TwFileProcessingException& e) {
            TW_LOG_ERROR(s_log, "input processing failed with exception " << e);
            throw;
        }
    }
    try {
        m_processor.finish();
    } catch (const TwFileProcessingException& e) {
        TW_LOG_ERROR(s_log, "finalization failed with exception " << e);
        throw;
    }
}
