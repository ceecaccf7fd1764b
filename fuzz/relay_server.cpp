// libFuzzer program of the relay_server target.
#include "TwFuzzTargets.h"
#include "TwRelayServerFuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    twFuzzQuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return twFuzzRelayServer(data, size); }
