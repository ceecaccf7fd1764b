// Saves survive a crash: a child process (this test program again, running only the child
// test below) saves records in a loop and reports every save that returned 0 over a pipe; the
// parent kills it with SIGKILL at a random moment, reopens the volume and checks what is there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwLocalVolumeWriteTestSupport.h"

extern char** environ;

using namespace lvwrite;

namespace {

const char* kDirVariable = "QUILLOW_CRASH_CHILD_DIR";
const char* kFdVariable = "QUILLOW_CRASH_CHILD_FD";

struct Saved {
    std::string path;
    int64_t clch;
};

// Reads what the child writes until its first report has arrived (or the pipe closes).
std::string readFirstReport(int fd) {
    std::string text;
    char buffer[4096];
    while (text.find('\n') == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Reads the lines "<path> <clch>" the child wrote after the text read before; a line cut by the
// kill is dropped.
std::vector<Saved> readReports(int fd, std::string text) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    std::vector<Saved> out;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t space = line.find(' ');
        if (space != std::string::npos)
            out.push_back({line.substr(0, space), std::stoll(line.substr(space + 1))});
    }
    return out;
}

std::string integrityCheck(const std::string& file) {
    const std::string cmd = "sqlite3 '" + file + "' 'PRAGMA integrity_check;'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    char line[256];
    while (pipe && std::fgets(line, sizeof line, pipe))
        out += line;
    if (pipe)
        ::pclose(pipe);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Starts this test program as the saving child, with the pipe's write end as its report.
pid_t startChild(const std::string& dir, int reportFd) {
    const std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=LocalVolumeCrashChild.SavesUntilKilled";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kDirVariable) + "=" + dir);
    env.push_back(std::string(kFdVariable) + "=" + std::to_string(reportFd));
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = self;
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    return pid;
}

TEST(LocalVolumeCrashChild, SavesUntilKilled) {
    const char* dir = std::getenv(kDirVariable);
    const char* fd = std::getenv(kFdVariable);
    if (!dir || !fd)
        GTEST_SKIP() << "runs only as the child of the crash test";
    const int report = std::atoi(fd);
    logInAsUser5();
    TwLocalVolume volume;
    volume.setDatabase(std::make_unique<TwSqliteDatabase>(TwPath(fromUtf8(std::string(dir) + "/lvol.db"), u'/'),
                                                          volumeSchemaData(), u"default_db.sqlite", 0x6));
    volume.setVolumeId(kVolumeId);
    ASSERT_TRUE(volume.open());
    const std::string prefix = "/tw/5/p" + std::to_string(::getpid()) + "_";
    for (int i = 0;; ++i) {
        const std::string path = prefix + std::to_string(i);
        TwRecord record = newRecord(fromUtf8(path).c_str());
        if (volume.saveRecord(userToken(), record, 0) != 0)
            continue;
        bool found = false;
        const std::string line = path + " " + std::to_string(TwDatastoreObject::clchOf(record, &found)) + "\n";
        if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return;
    }
}

TEST(LocalVolumeCrash, EveryReportedSaveSurvivesAKill) {
    ScratchDir dir;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(0, 300);
    int64_t highest = 0;
    size_t reported = 0;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const pid_t child = startChild(dir.native(""), fds[1]);
        ::close(fds[1]);
        ASSERT_GT(child, 0);
        // The kill comes at a random moment once the child is saving.
        const std::string firstReport = readFirstReport(fds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::vector<Saved> saved = readReports(fds[0], firstReport);
        ::close(fds[0]);
        reported += saved.size();

        EXPECT_EQ("ok", integrityCheck(dir.native("lvol.db/default_db.sqlite")));
        logInAsUser5();
        TwLocalVolume volume;
        volume.setDatabase(sqliteDatabase(dir));
        volume.setVolumeId(kVolumeId);
        ASSERT_TRUE(volume.open());
        for (const Saved& s : saved) {
            std::unique_ptr<TwRecord> row;
            EXPECT_EQ(0, volume.getFromDb(TwPath(fromUtf8(s.path), u'/'), row, nullptr)) << s.path;
            highest = std::max(highest, s.clch);
        }
        TwRecord probe = newRecord((u"/tw/5/probe" + fromUtf8(std::to_string(trial))).c_str());
        ASSERT_EQ(0, volume.saveRecord(userToken(), probe, 0));
        bool found = false;
        const int64_t first = TwDatastoreObject::clchOf(probe, &found);
        EXPECT_GT(first, highest) << "change ids never go backwards";
        highest = first;
        volume.close();
    }
    EXPECT_GT(reported, 0u) << "the children saved something before they were killed";
    TwLoginManagerTestAccess::reset();
}

}  // namespace
