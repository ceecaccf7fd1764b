#pragma once
// The end-to-end tests' harness: the loopback program started in its roles as child processes
// with pipes on their standard input and output, the certificates and the users file the server
// reads, and the command-line tools the tests check the stored files with (sqlite3, sha1sum).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loopback {

using std::chrono::seconds;
using Millis = std::chrono::milliseconds;

// The certificates of a run, made once per test process by the make-certs script (openssl).
struct Certificates {
    std::string ca;                    // the CA the clients trust
    std::string serverCert, serverKey; // issued by it for 127.0.0.1
    std::string otherHostCert, otherHostKey; // issued by it for another host name
    std::string otherCa;               // a second CA, which issued nothing the server shows
    static const Certificates& get();
};

// What a command-line tool printed and how it ended.
struct ToolResult {
    int status = -1; // the exit code, or -1 when it did not exit normally
    std::string out;
};
// Runs argv (no shell) with standard input closed, standard error to the output too.
ToolResult runTool(const std::vector<std::string>& argv);
// sqlite3 on the file (read-only): the query's output.
std::string sqlite(const std::string& dbFile, const std::string& sql);
// The SHA-1 of the file in hex, by sha1sum.
std::string sha1Of(const std::string& file);
// Writes a file of the size with pseudo-random bytes from the seed (the same bytes for a seed).
void writeSeededFile(const std::string& path, size_t size, uint64_t seed);
// Every SQLite database file below dir (by the file's header), journals aside.
std::vector<std::string> sqliteFilesBelow(const std::string& dir);

struct User {
    uint32_t id;
    std::string name;
    std::string password;
};
struct Share {
    uint32_t owner;
    std::string path;
    uint32_t with;
    std::string access;
};
// The server's users and settings file.
void writeUsersFile(const std::string& file, const std::vector<User>& users, const std::vector<Share>& shares);

// A child process with pipes on its standard input and output; its standard error goes to a
// file. Killed (SIGKILL) and reaped when destroyed while it still runs.
class Process {
public:
    Process(std::vector<std::string> argv, std::string stderrFile);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void start();
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // The next line of standard output, without its "\n"; nullopt at end of output or when the
    // wait ran out (timedOut() tells which).
    std::optional<std::string> readLine(Millis limit);
    bool timedOut() const { return m_timedOut; }
    // Writes one line to standard input; false when the process no longer reads.
    bool send(const std::string& line);
    // Closes standard input.
    void closeInput();
    // Sends the signal and waits for the end: the exit code, 128 + signal when a signal ended
    // it, or -1 when it still ran at the limit (it is then killed).
    int signalAndWait(int signal, Millis limit);
    int wait(Millis limit);
    // SIGKILL and reap.
    void kill();
    // The tail of what the process wrote to standard error, for failure messages.
    std::string stderrTail(size_t bytes = 4000) const;

private:
    std::vector<std::string> m_argv;
    std::string m_stderrFile;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    bool m_timedOut = false;
    bool m_eof = false;
};

// The answer of one control line: the lines before the final one, and whether it was "ok".
struct Answer {
    bool ok = false;
    std::string final; // "ok", "error <text>", or a description of what went wrong
    std::vector<std::string> lines;
};

// A TCP forwarder on 127.0.0.1: a port of its own that stays the same while the server behind
// it restarts on another port (the server role always listens on a port the system chooses), so
// that running clients reconnect to the restarted server. Each accepted connection is joined to
// a new connection to the current target; when either side ends, so does the other.
class PortForwarder {
public:
    PortForwarder();
    ~PortForwarder();
    PortForwarder(const PortForwarder&) = delete;
    PortForwarder& operator=(const PortForwarder&) = delete;
    int port() const { return m_port; }
    void setTarget(int port);
    // Ends every forwarded connection (as the end of the process behind them does).
    void dropConnections();

private:
    struct State;
    std::shared_ptr<State> m_state;
    int m_port = 0;
};

// The server role on a data folder; restartable on the same folder, behind a forwarder whose
// port the clients use.
class Server {
public:
    Server(std::string dataDir, std::string usersFile, std::string cert, std::string key);
    // Starts it and reads the port from its first line; false (with a test failure) otherwise.
    bool start();
    // The port the clients connect to (the forwarder's), the same across restarts.
    int port() const { return m_forwarder.port(); }
    int stop(); // SIGTERM and wait: the exit code
    void kill();
    bool restart() { kill(); return start(); }
    Process* process() { return m_process.get(); }
    const std::string& dataDir() const { return m_dataDir; }

private:
    std::string m_dataDir, m_usersFile, m_cert, m_key;
    std::unique_ptr<Process> m_process;
    PortForwarder m_forwarder;
};

// A client role on a data folder; restartable on the same folder.
class Client {
public:
    Client(std::string name, std::string dataDir, User user, std::string workspace, std::string ca);
    // Starts it against the port and returns its first line ("ready", "refused ...",
    // "tls-failed ..."), or a description of the failure.
    std::string start(int port);
    // start() and expects "ready".
    bool startReady(int port);
    Answer command(const std::string& line, Millis limit = seconds(120));
    // command() and expects "ok" (a test failure otherwise).
    Answer must(const std::string& line, Millis limit = seconds(120));
    // The dump as path -> the rest of its line.
    std::map<std::string, std::string> dump();
    std::map<std::string, std::string> markers();
    int64_t chid();
    int quit();  // "quit" and wait: the exit code
    int stop();  // SIGTERM and wait: the exit code
    void kill();
    Process* process() { return m_process.get(); }
    const std::string& dataDir() const { return m_dataDir; }
    const std::string& name() const { return m_name; }
    const std::string& workspace() const { return m_workspace; }
    const User& user() const { return m_user; }
    void setCa(const std::string& ca) { m_ca = ca; }
    void setPassword(const std::string& password) { m_user.password = password; }
    // The client's limit of concurrent uploads (--max-uploads) from the next start; 0 leaves
    // the option out.
    void setMaxUploads(unsigned limit) { m_maxUploads = limit; }

private:
    std::string m_name, m_dataDir;
    User m_user;
    std::string m_workspace, m_ca;
    unsigned m_maxUploads = 0;
    std::unique_ptr<Process> m_process;
};

// One field " name=value" of a dump line, or "" when absent.
std::string fieldOf(const std::string& dumpRest, const std::string& name);
// A text as the dump writes it: %XX for blanks, bytes outside printable ASCII and "%={},".
std::string dumpText(const std::string& text);
// The keys of a dump's "global_map" value ({key={...},key={...}}), in their order.
std::vector<std::string> mapKeys(const std::string& mapValue);
// The value of one entry of a nested record value ({name=value,...}), or "": a version of a
// "global_map" by its key, a field of that version by its name.
std::string nestedField(const std::string& mapValue, const std::string& key);
// The dump without the lines the two clients need not share (records of "f" 12).
std::map<std::string, std::string> shared(const std::map<std::string, std::string>& dump);
// Polls the condition every 100 ms until it holds or the limit passes.
bool waitUntil(const std::function<bool()>& condition, Millis limit);
// A readable difference of two dumps, for failure messages.
std::string describeDifference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

}  // namespace loopback
