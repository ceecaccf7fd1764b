// libFuzzer program of the message_reader target.
#include "TwFuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    twFuzzQuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return twFuzzMessageReader(data, size); }
