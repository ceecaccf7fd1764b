// Transfers cut by a killed process resume where they stopped. The serving end (or, for a
// download, the client) runs in a child process of this test program, started on fixed folders
// and killed with SIGKILL part way through the bytes; the next transfer asks only for the rest.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TwFileChannelTestSupport.h"
#include "TwNetTestSupport.h"
#include "TestSupport.h"

using namespace filechanneltest;

namespace {

// The child's roles: the serving end with its volume and store in the folder, or a client whose
// store is the folder and which downloads from the port.
const char* const kServerDir = "QUILLOW_FILE_CHANNEL_SERVER_DIR";
const char* const kClientDir = "QUILLOW_FILE_CHANNEL_CLIENT_DIR";
const char* const kServerPort = "QUILLOW_FILE_CHANNEL_SERVER_PORT";
// Large enough that a kill at 40 % lands well before the end.
const int64_t kSize = int64_t(48) << 20;

std::unique_ptr<ScratchDir> folderFrom(const char* variable) {
    const char* path = std::getenv(variable);
    return path ? std::make_unique<ScratchDir>(ScratchDir::Existing{}, path) : nullptr;
}

int64_t sizeOf(const std::string& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

// The group that a client holds before its download: the version in the named cache "dl".
std::unique_ptr<TwFileGroup> downloadGroup(const TwFileHash& hash, const TwString& storageKey = TwString()) {
    auto group = std::make_unique<TwFileGroup>();
    group->setPath(TwDsId(u"/tw/5/big"));
    TwFileInfo info(u"dl");
    info.setTotalSize(kSize);
    info.setLocalSize(-1);
    info.setStorageKey(storageKey);
    info.setPresentOnServer(true);
    if (auto* merkle = dynamic_cast<const TwMerkleTreeFileHash*>(&hash))
        info.setFileHashEx(merkle);
    group->addGlobalFile(u"!1_5", info);
    group->setLastKey(u"!1_5");
    return group;
}

class FileChannelProcess : public FileChannelEndpoint {
protected:
    const ScratchDir& volumeDir() const override { return m_server ? *m_server : dir; }
    const ScratchDir& storeDir() const override {
        return m_server ? *m_server : m_client ? *m_client : dir;
    }
    std::unique_ptr<ScratchDir> m_server = folderFrom(kServerDir);
    std::unique_ptr<ScratchDir> m_client = folderFrom(kClientDir);
};

// The serving end: keeps the version /tw/5/big:!1_5 of kSize bytes, says where it listens and
// serves until it is killed.
TEST_F(FileChannelProcess, ServesUntilKilled) {
    if (!m_server)
        GTEST_SKIP() << "runs as a child of the FileChannelRestart tests";
    if (!loadGroup(groupPath("big")))
        saveGroup(groupPath("big"), u"!1_5", kSize);
    m_server->write("port.new", std::to_string(tlsPort()));
    std::filesystem::rename(m_server->native("port.new"), m_server->native("port"));
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A client that downloads /tw/5/big:!1_5 into its store until it is killed.
TEST_F(FileChannelProcess, DownloadsUntilKilled) {
    if (!m_client)
        GTEST_SKIP() << "runs as a child of the FileChannelRestart tests";
    const TwEndpoint server(u"localhost", static_cast<uint16_t>(std::atoi(std::getenv(kServerPort))), true);
    TwFileChannel& channel = client(u"ann", &server);
    channel.markReceiveInProgress(groupPath("big"), u"!1_5");
    channel.requestDownload(downloadGroup(*hashOf(u"file://" + m_client->tw("client/big.bin"))), u"!1_5");
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

class FileChannelRestart : public FileChannelEndpoint {
protected:
    void TearDown() override {
        for (pid_t child : m_children)
            stop(child);
        FileChannelEndpoint::TearDown();
    }

    // Starts this program again as the child test, with the variables set for it alone.
    pid_t spawn(const char* test, const std::vector<std::pair<const char*, std::string>>& variables) {
        const std::string filter = std::string("--gtest_filter=FileChannelProcess.") + test;
        const std::string certificates =
            std::filesystem::path(nettest::Certificates::get().caFile).parent_path().string();
        const pid_t child = ::fork();
        if (child == 0) {
            for (const auto& [name, value] : variables)
                ::setenv(name, value.c_str(), 1);
            ::setenv(nettest::Certificates::kSharedDirVariable, certificates.c_str(), 1);
            ::execl("/proc/self/exe", "twdatastore_tests", filter.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child > 0)
            m_children.push_back(child);
        return child;
    }
    void stop(pid_t child) {
        if (std::find(m_children.begin(), m_children.end(), child) == m_children.end())
            return;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        m_children.erase(std::find(m_children.begin(), m_children.end(), child));
    }

    // The serving child on the server folder; its TLS endpoint once it listens.
    TwEndpoint startServer(pid_t& child) {
        std::filesystem::remove(server.native("port"));
        child = spawn("ServesUntilKilled", {{kServerDir, server.path()}});
        EXPECT_GT(child, 0);
        EXPECT_TRUE(test::waitFor([&] { return server.exists("port"); }, std::chrono::seconds(60)));
        const std::string port = server.exists("port") ? readFile(server.native("port")) : "0";
        return TwEndpoint(u"localhost", static_cast<uint16_t>(std::stoi(port)), true);
    }

    void upload(const TwEndpoint& endpoint, const TwString& source) {
        TwFileInfo info(u"Cache None");
        info.setTotalSize(kSize);
        info.setStorageKey(source);
        client(u"ann", &endpoint).requestUpload(groupPath("big"), u"!1_5", std::make_unique<TwFileInfo>(info),
                                               hashOf(source));
    }
    bool waitForLine(const std::string& line) {
        return test::waitFor(
            [&] {
                for (const std::string& l : listener.snapshot())
                    if (l == line)
                        return true;
                return false;
            },
            std::chrono::seconds(240));
    }

    ScratchDir server;
    std::vector<pid_t> m_children;
};

TEST_F(FileChannelRestart, AnUploadResumesAfterTheServerWasKilled) {
    const std::string content = randomBytes(static_cast<size_t>(kSize));
    const TwString source = clientFile("big.bin", content);
    const std::string stored = server.native("store/tw/5/big.!1_5");
    pid_t child = 0;
    upload(startServer(child), source);
    ASSERT_TRUE(test::waitFor([&] { return sizeOf(stored) >= kSize * 4 / 10; }, std::chrono::seconds(240)));
    stop(child);
    const int64_t cut = sizeOf(stored);
    ASSERT_LT(cut, kSize) << "the kill came after the last byte";

    test::LogCapture log("datastore.file.channel", TW_LEVEL_DEBUG2);
    upload(startServer(child), source);
    ASSERT_TRUE(waitForLine("upload complete /tw/5/big:!1_5"));
    EXPECT_TRUE(log.contains("uploadToServer: sending " + std::to_string(kSize - cut) + " bytes from offset " +
                             std::to_string(cut)))
        << "the resumed push asked for more than the tail";
    EXPECT_TRUE(readFile(stored) == content) << "the server's file differs from the client's";
}

TEST_F(FileChannelRestart, ADownloadResumesAfterTheClientWasKilled) {
    const std::string content = randomBytes(static_cast<size_t>(kSize), 3);
    const TwString source = clientFile("big.bin", content);
    pid_t child = 0;
    const TwEndpoint endpoint = startServer(child);
    upload(endpoint, source);
    ASSERT_TRUE(waitForLine("upload complete /tw/5/big:!1_5"));

    const pid_t downloader =
        spawn("DownloadsUntilKilled", {{kClientDir, dir.path()}, {kServerPort, std::to_string(endpoint.getPort())}});
    ASSERT_GT(downloader, 0);
    const std::string partial = dir.native("store/dl/tw/5/big.!1_5");
    ASSERT_TRUE(test::waitFor([&] { return sizeOf(partial) >= kSize * 4 / 10; }, std::chrono::seconds(240)));
    stop(downloader);
    const int64_t cut = sizeOf(partial);
    ASSERT_LT(cut, kSize) << "the kill came after the last byte";

    test::LogCapture log("datastore.file.channel", TW_LEVEL_INFO);
    TwFileChannel& channel = client(u"ann", &endpoint);
    channel.markReceiveInProgress(groupPath("big"), u"!1_5");
    channel.requestDownload(downloadGroup(*hashOf(source), u"file://" + dir.tw("store/dl/tw/5/big.!1_5")), u"!1_5");
    ASSERT_TRUE(waitForLine("download complete !1_5"));
    EXPECT_TRUE(log.contains("Requesting " + std::to_string(kSize - cut) + " bytes from offset " + std::to_string(cut)))
        << "the resumed download asked for more than the tail";
    EXPECT_TRUE(readFile(partial) == content) << "the downloaded file differs from the server's";
}

}  // namespace
