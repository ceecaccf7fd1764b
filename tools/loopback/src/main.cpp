// The loopback program: "loopback server ..." or "loopback client ...". Each role reads the
// rest of the command line itself (argv[0] is the role's name).
#include <cstdio>
#include <cstring>

#include "LoopbackClient.h"
#include "LoopbackServer.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: loopback server --config <users.xml> --data <dir> --cert <cert.pem> --key <key.pem>\n"
                 "       loopback client --server 127.0.0.1:<port> --ca <ca.pem> --user <user id> "
                 "--password <pw> --workspace <display name> --data <dir>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    if (std::strcmp(argv[1], "server") == 0)
        return runLoopbackServer(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "client") == 0)
        return runLoopbackClient(argc - 1, argv + 1);
    return usage();
}
