#pragma once
// Differential uploads: a changed file is sent as an rsync delta against the signature of the
// version the server holds. The signature is loaded from its URL (TwRsyncSignature), the local
// file is fed in 64 KiB chunks (TwFullFileProcessor) through a delta generator
// (TwRsyncDeltaGenerator) whose output goes to a storage write transaction's handle. The delta
// and signature formats are librsync's own. Buffers are fixed at 64 KiB everywhere, so memory
// stays flat whatever the file size; output is written as soon as librsync produces it.
//
// Order of use: load the signature; construct the generator on it and the output handle;
// construct the full-file processor on the generator, the input handle and the byte count; run
// processFull; destroy the processor, then the generator; free the signature.
#include <cstdint>

#include "TwException.h"
#include "TwString.h"

struct rs_signature;
struct rs_job;
class TwURL;
class TwURLHandle;

// A signature that is cut short or holds garbage.
class TwInvalidRsyncSignature : public TwException {
public:
    TwInvalidRsyncSignature() : TwException(u"TwInvalidRsyncSignature", TwString()) {}
};

class TwFileProcessor {
public:
    virtual ~TwFileProcessor();
    // Returns 0; failures throw.
    virtual int processInput(const uint8_t* data, uint64_t length) = 0;
    virtual void finish() = 0;
};

// The base of the librsync processors.
class TwRsyncFileProcessor : public TwFileProcessor {};

// A loaded librsync signature with its hash table built; free releases it.
class TwRsyncSignature {
public:
    TwRsyncSignature() = default;
    ~TwRsyncSignature();
    TwRsyncSignature(const TwRsyncSignature&) = delete;
    TwRsyncSignature& operator=(const TwRsyncSignature&) = delete;

    // Reads the whole signature file. Throws TwIoException "Failed to open URL: <url>" or
    // "Error reading from URL: <url>", and TwInvalidRsyncSignature for a signature that librsync
    // refuses (the signature is then left unloaded).
    void load(const TwURL& url);
    void free();
    bool isLoaded() const { return m_signature != nullptr; }
    rs_signature* get() const { return m_signature; }

private:
    rs_signature* m_signature = nullptr;
};

// Writes the delta of the input it is fed against a signature to an output handle (not owned).
class TwRsyncDeltaGenerator : public TwRsyncFileProcessor {
public:
    // Opens the output for writing (TwIoException "Failed to open handle for URL <url>") and starts
    // the delta job. The signature must outlive the generator.
    TwRsyncDeltaGenerator(TwRsyncSignature& signature, TwURLHandle& output);
    ~TwRsyncDeltaGenerator() override;
    TwRsyncDeltaGenerator(const TwRsyncDeltaGenerator&) = delete;
    TwRsyncDeltaGenerator& operator=(const TwRsyncDeltaGenerator&) = delete;

    // Failures throw TwFileProcessingException: librsync's error text, "TwRsyncDeltaGenerator::
    // processInput: Failed to consume all input", or "Failed to write to handle for URL <url>".
    int processInput(const uint8_t* data, uint64_t length) override;
    // Ends the input, writes the rest of the delta and closes the output.
    void finish() override;

private:
    void writeOut(const uint8_t* data, size_t length);

    TwURLHandle& m_output;
    rs_job* m_job = nullptr;
};

// Feeds exactly the given number of bytes of an input handle (not owned) to a processor, in
// chunks of at most 64 KiB, then finishes it. A shorter input fails at its end: TwIoException
// "input file read failed", after an error line with both counts.
class TwFullFileProcessor {
public:
    // Opens the input for reading (TwIoException "TwFullFileProcessor: Failed to open input
    // file").
    TwFullFileProcessor(TwFileProcessor& processor, TwURLHandle& input, uint64_t byteCount);
    ~TwFullFileProcessor();
    TwFullFileProcessor(const TwFullFileProcessor&) = delete;
    TwFullFileProcessor& operator=(const TwFullFileProcessor&) = delete;

    void processFull();

private:
    TwFileProcessor& m_processor;
    TwURLHandle& m_input;
    uint64_t m_byteCount;
    uint8_t* m_chunk;
};
