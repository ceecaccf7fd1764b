// libFuzzer program of the file_channel target.
#include "TwFileChannelFuzz.h"
#include "TwFuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    twFuzzQuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return twFuzzFileChannel(data, size); }
