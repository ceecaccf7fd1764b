#include "LoopbackServer.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct ServerOptions {
    std::string config, data, cert, key;
};

// Reads "--name value" pairs; false (with a message) for an unknown, repeated or missing one.
bool parseOptions(int argc, char** argv, ServerOptions& options) {
    struct Slot {
        const char* name;
        std::string* value;
    } slots[] = {{"--config", &options.config}, {"--data", &options.data}, {"--cert", &options.cert},
                 {"--key", &options.key}};
    for (int i = 1; i < argc; i += 2) {
        Slot* slot = nullptr;
        for (Slot& s : slots)
            if (std::strcmp(argv[i], s.name) == 0)
                slot = &s;
        if (!slot || i + 1 >= argc || !slot->value->empty() || argv[i + 1][0] == '\0') {
            std::fprintf(stderr, "loopback server: bad argument \"%s\"\n", argv[i]);
            return false;
        }
        *slot->value = argv[i + 1];
    }
    for (Slot& s : slots)
        if (s.value->empty()) {
            std::fprintf(stderr, "loopback server: %s is required\n", s.name);
            return false;
        }
    return true;
}

}  // namespace

int runLoopbackServer(int argc, char** argv) {
    ServerOptions options;
    if (!parseOptions(argc, argv, options))
        return 2;
    std::fprintf(stderr, "loopback server: not wired yet\n");
    return 1;
}
