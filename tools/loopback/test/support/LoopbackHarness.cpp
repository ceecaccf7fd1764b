#include "LoopbackHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <list>
#include <random>
#include <mutex>
#include <thread>

#include "FileTestSupport.h"

namespace loopback {

namespace {

using Clock = std::chrono::steady_clock;

// A child's write end of a pipe to a process that ended must not end the test.
struct IgnoreSigpipe {
    IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
};
const IgnoreSigpipe ignoreSigpipe;

std::vector<char*> cArgv(std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (std::string& a : argv)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

int decodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

const Certificates& Certificates::get() {
    static ScratchDir dir;
    static Certificates certs = [] {
        const ToolResult made = runTool({LOOPBACK_MAKE_CERTS, dir.path()});
        EXPECT_EQ(made.status, 0) << made.out;
        Certificates c;
        c.ca = dir.native("ca.pem");
        c.serverCert = dir.native("server.pem");
        c.serverKey = dir.native("server.key");
        c.otherHostCert = dir.native("other-host.pem");
        c.otherHostKey = dir.native("other-host.key");
        c.otherCa = dir.native("other-ca.pem");
        return c;
    }();
    return certs;
}

ToolResult runTool(const std::vector<std::string>& args) {
    ToolResult result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    std::vector<std::string> argv = args;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char*> c = cArgv(argv);
        ::execvp(c[0], c.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            result.out.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string sqlite(const std::string& dbFile, const std::string& sql) {
    const ToolResult r = runTool({"sqlite3", "-readonly", dbFile, sql});
    EXPECT_EQ(r.status, 0) << "sqlite3 " << dbFile << " \"" << sql << "\": " << r.out;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string sha1Of(const std::string& file) {
    const ToolResult r = runTool({"sha1sum", "-b", file});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out.substr(0, r.out.find(' '));
}

void writeSeededFile(const std::string& path, size_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(seed);
    std::vector<uint64_t> block(8192);
    for (size_t left = size; left > 0;) {
        for (uint64_t& w : block)
            w = random();
        const size_t n = std::min(left, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    EXPECT_TRUE(out.good()) << path;
}

std::vector<std::string> sqliteFilesBelow(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        const std::string p = it->path().string();
        if (p.size() > 4 && (p.compare(p.size() - 4, 4, "-wal") == 0 || p.compare(p.size() - 4, 4, "-shm") == 0))
            continue;
        std::ifstream in(p, std::ios::binary);
        char header[16] = {};
        in.read(header, sizeof header);
        if (in.gcount() == 16 && std::memcmp(header, "SQLite format 3", 16) == 0)
            files.push_back(p);
    }
    return files;
}

void writeUsersFile(const std::string& file, const std::vector<User>& users, const std::vector<Share>& shares) {
    std::ofstream out(file);
    out << "<loopback>\n";
    for (const User& u : users)
        out << "  <user id=\"" << u.id << "\" name=\"" << xmlEscape(u.name) << "\" password=\""
            << xmlEscape(u.password) << "\"/>\n";
    for (const Share& s : shares)
        out << "  <share owner=\"" << s.owner << "\" path=\"" << xmlEscape(s.path) << "\" with=\"" << s.with
            << "\" access=\"" << xmlEscape(s.access) << "\"/>\n";
    out << "</loopback>\n";
}

// --- Process -----------------------------------------------------------------------------------

Process::Process(std::vector<std::string> argv, std::string stderrFile)
    : m_argv(std::move(argv)), m_stderrFile(std::move(stderrFile)) {}

Process::~Process() {
    if (m_pid > 0)
        kill();
}

void Process::start() {
    ASSERT_LE(m_pid, 0) << "already running";
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<char*> argv = cArgv(m_argv);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        const int err = ::open(m_stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (err >= 0)
            ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
    m_buffer.clear();
    m_eof = false;
    m_timedOut = false;
}

std::optional<std::string> Process::readLine(Millis limit) {
    m_timedOut = false;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        if (m_eof || m_out < 0)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) {
            m_timedOut = true;
            return std::nullopt;
        }
        pollfd p{m_out, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n > 0)
            m_buffer.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            m_eof = true;
    }
}

bool Process::send(const std::string& line) {
    if (m_in < 0)
        return false;
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(m_in, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Process::closeInput() {
    if (m_in >= 0)
        ::close(m_in);
    m_in = -1;
}

int Process::wait(Millis limit) {
    if (m_pid <= 0)
        return -1;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
            break;
        if (r < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (Clock::now() >= deadline) {
            kill();
            return -1;
        }
        std::this_thread::sleep_for(Millis(20));
    }
    m_pid = -1;
    closeInput();
    if (m_out >= 0)
        ::close(m_out);
    m_out = -1;
    return status < 0 ? -1 : decodeStatus(status);
}

int Process::signalAndWait(int signal, Millis limit) {
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, signal);
    return wait(limit);
}

void Process::kill() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    closeInput();
    if (m_out >= 0)
        ::close(m_out);
    m_out = -1;
}

std::string Process::stderrTail(size_t bytes) const {
    const std::string all = readFile(m_stderrFile);
    return all.size() <= bytes ? all : all.substr(all.size() - bytes);
}

// --- PortForwarder -----------------------------------------------------------------------------

struct PortForwarder::State {
    std::mutex lock;
    int listener = -1;
    int target = 0;
    bool stopping = false;
    std::vector<int> sockets;          // every forwarded socket still open
    std::list<std::thread> threads;    // the accept thread and two copiers per connection

    void closeAll() {
        for (int s : sockets)
            ::shutdown(s, SHUT_RDWR);
    }
};

namespace {

int connectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Copies from one socket to the other until either ends, then ends the other's sending side.
void copyStream(int from, int to) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            const ssize_t w = ::send(to, buf.data() + done, static_cast<size_t>(n) - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                goto out;
            done += static_cast<size_t>(w);
        }
    }
out:
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
}

}  // namespace

PortForwarder::PortForwarder() : m_state(std::make_shared<State>()) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "forwarder: " << std::strerror(errno);
        ::close(s);
        return;
    }
    m_port = ntohs(addr.sin_port);
    m_state->listener = s;
    std::shared_ptr<State> state = m_state;
    std::lock_guard<std::mutex> guard(state->lock);
    state->threads.emplace_back([state] {
        for (;;) {
            const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            std::lock_guard<std::mutex> guard(state->lock);
            const int upstream = state->stopping || state->target == 0 ? -1 : connectTo(state->target);
            if (upstream < 0) {
                ::close(client);
                continue;
            }
            // Each side passes on what it reads at once, as the two ends do: without this, a
            // small write behind an unacknowledged one waits for the peer's delayed ACK.
            const int noDelay = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            state->sockets.push_back(client);
            state->sockets.push_back(upstream);
            state->threads.emplace_back([client, upstream] { copyStream(client, upstream); });
            state->threads.emplace_back([client, upstream] { copyStream(upstream, client); });
        }
    });
}

PortForwarder::~PortForwarder() {
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->stopping = true;
        if (m_state->listener >= 0)
            ::shutdown(m_state->listener, SHUT_RDWR);
        m_state->closeAll();
    }
    // The accept thread may still add copiers until it sees the listener gone: join in turns.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->closeAll();
            threads.splice(threads.end(), m_state->threads);
        }
        if (threads.empty())
            break;
        for (std::thread& t : threads)
            t.join();
        threads.clear();
    }
    for (int s : m_state->sockets)
        ::close(s);
    if (m_state->listener >= 0)
        ::close(m_state->listener);
}

void PortForwarder::setTarget(int port) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->target = port;
}

void PortForwarder::dropConnections() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->closeAll();
}

// --- Server and clients ------------------------------------------------------------------------

Server::Server(std::string dataDir, std::string usersFile, std::string cert, std::string key)
    : m_dataDir(std::move(dataDir)), m_usersFile(std::move(usersFile)), m_cert(std::move(cert)), m_key(std::move(key)) {}

bool Server::start() {
    std::filesystem::create_directories(m_dataDir);
    m_process = std::make_unique<Process>(
        std::vector<std::string>{LOOPBACK_PROGRAM, "server", "--config", m_usersFile, "--data", m_dataDir, "--cert",
                                 m_cert, "--key", m_key},
        m_dataDir + "/../server.stderr");
    m_process->start();
    const std::optional<std::string> line = m_process->readLine(seconds(60));
    if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
        ADD_FAILURE() << "server's first line: " << (line ? *line : "(none)") << "\n" << m_process->stderrTail();
        return false;
    }
    // Connections to the process that ended go with it; new ones reach the new process.
    m_forwarder.dropConnections();
    m_forwarder.setTarget(std::stoi(*line));
    return true;
}

int Server::stop() {
    const int code = m_process ? m_process->signalAndWait(SIGTERM, seconds(60)) : -1;
    m_forwarder.setTarget(0);
    m_forwarder.dropConnections();
    return code;
}

void Server::kill() {
    if (m_process)
        m_process->kill();
    m_forwarder.setTarget(0);
    m_forwarder.dropConnections();
}

Client::Client(std::string name, std::string dataDir, User user, std::string workspace, std::string ca)
    : m_name(std::move(name)), m_dataDir(std::move(dataDir)), m_user(std::move(user)),
      m_workspace(std::move(workspace)), m_ca(std::move(ca)) {}

std::string Client::start(int port) {
    std::filesystem::create_directories(m_dataDir);
    std::vector<std::string> argv{LOOPBACK_PROGRAM, "client", "--server", "127.0.0.1:" + std::to_string(port), "--ca",
                                  m_ca, "--user", std::to_string(m_user.id), "--password", m_user.password,
                                  "--workspace", m_workspace, "--data", m_dataDir};
    if (m_maxUploads > 0) {
        argv.push_back("--max-uploads");
        argv.push_back(std::to_string(m_maxUploads));
    }
    m_process = std::make_unique<Process>(std::move(argv), m_dataDir + "/../" + m_name + ".stderr");
    m_process->start();
    const std::optional<std::string> line = m_process->readLine(seconds(90));
    if (!line)
        return m_process->timedOut() ? "(no first line in time)" : "(output ended)";
    return *line;
}

bool Client::startReady(int port) {
    const std::string first = start(port);
    if (first == "ready")
        return true;
    ADD_FAILURE() << "client " << m_name << ": " << first << "\n" << m_process->stderrTail();
    return false;
}

Answer Client::command(const std::string& line, Millis limit) {
    Answer answer;
    if (!m_process || !m_process->send(line)) {
        answer.final = "(client " + m_name + " does not read)";
        return answer;
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        const std::optional<std::string> got = m_process->readLine(std::max(left, Millis(1)));
        if (!got) {
            answer.final = m_process->timedOut() ? "(no answer in time to " + line + ")" : "(output ended)";
            return answer;
        }
        if (*got == "ok" || got->rfind("error", 0) == 0) {
            answer.ok = *got == "ok";
            answer.final = *got;
            return answer;
        }
        answer.lines.push_back(*got);
    }
}

Answer Client::must(const std::string& line, Millis limit) {
    Answer a = command(line, limit);
    EXPECT_TRUE(a.ok) << m_name << ": " << line << " -> " << a.final << "\n"
                      << (m_process ? m_process->stderrTail() : std::string());
    return a;
}

std::map<std::string, std::string> Client::dump() {
    std::map<std::string, std::string> out;
    for (const std::string& line : must("dump").lines) {
        // The path may hold spaces: it ends before " ch=".
        const size_t at = line.find(" ch=");
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos)
            continue;
        EXPECT_EQ(out.count(line.substr(0, at)), 0u) << "path twice in the dump of " << m_name << ": " << line;
        out[line.substr(0, at)] = line.substr(at + 1);
    }
    return out;
}

std::map<std::string, std::string> Client::markers() {
    std::map<std::string, std::string> out;
    for (const std::string& line : must("markers").lines) {
        const size_t at = line.rfind(' ');
        if (at != std::string::npos)
            out[line.substr(0, at)] = line.substr(at + 1);
    }
    return out;
}

int64_t Client::chid() {
    // The change id comes from the server through the sync manager's session. A client may be
    // restarting its sync at that moment (a restart after a failed step is ordinary), so the
    // question is asked again until its sync runs.
    Answer a;
    const bool answered = waitUntil(
        [&] {
            a = command("chid");
            return a.ok || a.final.find("sync is not running") == std::string::npos;
        },
        seconds(120));
    EXPECT_TRUE(answered && a.ok) << m_name << ": chid -> " << a.final << "\n"
                                  << (m_process ? m_process->stderrTail() : std::string());
    if (!a.ok || a.lines.size() != 1)
        return -1;
    return std::stoll(a.lines[0]);
}

int Client::quit() {
    if (!m_process)
        return -1;
    m_process->send("quit");
    m_process->closeInput();
    return m_process->wait(seconds(60));
}

int Client::stop() {
    return m_process ? m_process->signalAndWait(SIGTERM, seconds(60)) : -1;
}

void Client::kill() {
    if (m_process)
        m_process->kill();
}

// --- Dumps -------------------------------------------------------------------------------------

std::string fieldOf(const std::string& rest, const std::string& name) {
    const std::string key = name + "=";
    size_t at = rest.rfind(key, 0) == 0 ? 0 : std::string::npos;
    if (at == std::string::npos) {
        const size_t spaced = rest.find(" " + key);
        if (spaced == std::string::npos)
            return "";
        at = spaced + 1;
    }
    const size_t begin = at + key.size();
    const size_t end = rest.find(' ', begin);
    return rest.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string dumpText(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7f || std::strchr("%={},", c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// The entries of a nested record value "{a=x,b={...},...}": name -> value, braces matched.
std::vector<std::pair<std::string, std::string>> nestedEntries(const std::string& value) {
    std::vector<std::pair<std::string, std::string>> out;
    if (value.size() < 2 || value.front() != '{' || value.back() != '}')
        return out;
    const std::string body = value.substr(1, value.size() - 2);
    size_t start = 0;
    int depth = 0;
    for (size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body[i] == '{')
            ++depth;
        else if (i < body.size() && body[i] == '}')
            --depth;
        else if (i == body.size() || (body[i] == ',' && depth == 0)) {
            const std::string entry = body.substr(start, i - start);
            const size_t eq = entry.find('=');
            if (eq != std::string::npos)
                out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> mapKeys(const std::string& mapValue) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : nestedEntries(mapValue))
        keys.push_back(key);
    return keys;
}

std::string nestedField(const std::string& mapValue, const std::string& key) {
    for (const auto& [k, value] : nestedEntries(mapValue))
        if (k == key)
            return value;
    return "";
}

std::map<std::string, std::string> shared(const std::map<std::string, std::string>& dump) {
    std::map<std::string, std::string> out;
    for (const auto& [path, rest] : dump)
        if (fieldOf(rest, "f") != "12")
            out[path] = rest;
    return out;
}

bool waitUntil(const std::function<bool()>& condition, Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(Millis(100));
    }
}

std::string describeDifference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::ostringstream out;
    int shown = 0;
    for (const auto& [path, rest] : a) {
        auto it = b.find(path);
        if (it == b.end())
            out << "  only first: " << path << " " << rest << "\n";
        else if (it->second != rest)
            out << "  differs: " << path << "\n    " << rest << "\n    " << it->second << "\n";
        else
            continue;
        if (++shown == 20)
            return out.str() + "  ...\n";
    }
    for (const auto& [path, rest] : b)
        if (!a.count(path)) {
            out << "  only second: " << path << " " << rest << "\n";
            if (++shown == 20)
                return out.str() + "  ...\n";
        }
    return out.str();
}

}  // namespace loopback
