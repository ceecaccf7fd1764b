#pragma once
// Entry function of the file_channel fuzz target: hostile "PushFile" and "GetFile" requests,
// replies and file parts, in any order, handed to a file channel (client or serving) whose
// versions live in a temporary storage folder, with stored keys and version keys taken from
// the input. Never throws; returns 0; a file written outside the storage folder, or a change
// to the decoy file beside it, aborts the process.
#include <cstddef>
#include <cstdint>

int twFuzzFileChannel(const uint8_t* data, size_t size);
