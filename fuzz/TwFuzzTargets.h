#pragma once
// Entry functions of the fuzz targets. Each takes one input, never throws, and returns 0; an
// input that breaks an invariant aborts the process. The libFuzzer programs call them, and so
// does the ordinary test that replays every file of the committed corpora.
#include <cstddef>
#include <cstdint>

// Byte 0 picks how the stream arrives (whole, one byte at a time, random pieces), byte 1 the
// buffer's chunk size and the split pattern; the rest is a stream of messages read the way a
// connection reads them, file bytes skipped.
int twFuzzMessageReader(const uint8_t* data, size_t size);
// The input is one serialized record, read from a stream buffer, walked, compacted and read
// back.
int twFuzzRecordReader(const uint8_t* data, size_t size);
// Byte 0 is the number of operation bytes that follow; the rest is the data the operations
// read from a stream buffer (fixed-width numbers, compact numbers, strings, skips, peeks).
int twFuzzBufCodec(const uint8_t* data, size_t size);

// Turns off logging so that refused inputs do not flood the output.
void twFuzzQuietLogs();
