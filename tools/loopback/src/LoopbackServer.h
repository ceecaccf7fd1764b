#pragma once
// The server role of the loopback program (argv[0] is "server").
int runLoopbackServer(int argc, char** argv);
