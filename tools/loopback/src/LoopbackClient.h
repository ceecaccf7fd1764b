#pragma once
// The client role of the loopback program: one client volume kept in sync with the server
// through the engine (login manager, client volume at "/", sync manager with its sets, upload
// queue, file cache and file channels), driven by a line control on standard input.
//
// argv[0] is "client"; the options are those of LoopbackClientText.h. The first line of
// standard output is "ready", "refused <status> <text>" (exit code 3) or "tls-failed <text>"
// (exit code 4); a bad command line prints "error <reason>" and exits with 2.
int runLoopbackClient(int argc, char** argv);
