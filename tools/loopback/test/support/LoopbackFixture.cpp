#include "LoopbackFixture.h"

#include <filesystem>

namespace loopback {

void LoopbackTest::SetUp() {
    writeUsersFile(root.native("users.xml"), {ann, bob}, shares());
    server = std::make_unique<Server>(root.native("server"), root.native("users.xml"), certs.serverCert, certs.serverKey);
    ASSERT_TRUE(server->start());
}

void LoopbackTest::TearDown() {
    // Clean ends: every process exits 0 (a sanitizer's report at exit fails the test here).
    for (auto& c : clients) {
        if (c->process() && c->process()->running()) {
            EXPECT_EQ(c->quit(), 0) << c->name() << "\n" << c->process()->stderrTail();
        }
    }
    if (server && server->process() && server->process()->running()) {
        EXPECT_EQ(server->stop(), 0) << server->process()->stderrTail();
    }
}

Client& LoopbackTest::addClient(const std::string& name, const User& user, const std::string& workspace) {
    clients.push_back(std::make_unique<Client>(name, root.native(name), user, workspace, certs.ca));
    return *clients.back();
}

void LoopbackTest::startAnnsClients() {
    a = &addClient("a", ann, "laptop-a");
    b = &addClient("b", ann, "laptop-b");
    ASSERT_TRUE(a->startReady(server->port()));
    ASSERT_TRUE(b->startReady(server->port()));
}

bool LoopbackTest::waitForAgreement(const std::vector<Client*>& group, const std::vector<std::string>& paths,
                                    Millis limit) {
    std::vector<std::map<std::string, std::string>> dumps;
    const bool agreed = waitUntil(
        [&] {
            dumps.clear();
            for (Client* c : group)
                dumps.push_back(shared(c->dump()));
            for (const auto& d : dumps) {
                if (d != dumps.front())
                    return false;
                for (const std::string& p : paths)
                    if (!d.count(p))
                        return false;
            }
            return true;
        },
        limit);
    if (!agreed) {
        std::string missing;
        for (const std::string& p : paths)
            for (size_t i = 0; i < dumps.size(); ++i)
                if (!dumps[i].count(p))
                    missing += " " + group[i]->name() + ":" + p;
        ADD_FAILURE() << "clients did not agree in time; missing:" << missing.substr(0, 2000) << "\n"
                      << (dumps.size() > 1 ? describeDifference(dumps[0], dumps[1]) : std::string());
    }
    return agreed;
}

bool LoopbackTest::waitForServerToHold(const std::string& path, Millis limit) {
    const bool held = waitUntil(
        [&] {
            for (const std::string& db : sqliteFilesBelow(server->dataDir()))
                if (sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name='TwBase'") == "1" &&
                    sqlite(db, "SELECT count(*) FROM TwBase WHERE p='" + path + "'") == "1")
                    return true;
            return false;
        },
        limit);
    if (!held)
        ADD_FAILURE() << "the server's volume holds no " << path;
    return held;
}

void LoopbackTest::restart(Client& client) {
    ASSERT_EQ(client.quit(), 0) << client.process()->stderrTail();
    ASSERT_TRUE(client.startReady(server->port()));
}

std::map<std::string, std::string> LoopbackTest::bucketMarkers(Client& client, uint32_t bucket) {
    std::map<std::string, std::string> out;
    const std::string tag = "_" + std::to_string(bucket) + "_";
    for (const auto& [path, value] : client.markers())
        if (path.find(tag) != std::string::npos)
            out[path] = value;
    return out;
}

bool LoopbackTest::waitForMarkersAtBucket(Client& client, Millis limit) {
    int64_t chid = -1;
    std::map<std::string, std::string> markers;
    const bool held = waitUntil(
        [&] {
            chid = client.chid();
            markers = bucketMarkers(client, client.user().id);
            if (markers.size() != 4)
                return false;
            for (const auto& [path, value] : markers)
                if (value != std::to_string(chid))
                    return false;
            return true;
        },
        limit);
    if (!held) {
        std::string shown;
        for (const auto& [path, value] : markers)
            shown += " " + path + "=" + value;
        ADD_FAILURE() << client.name() << ": bucket change id " << chid << ", markers:" << shown;
    }
    return held;
}

std::string LoopbackTest::volumeRows(const std::string& dir) {
    std::string rows;
    for (const std::string& db : sqliteFilesBelow(dir))
        if (sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name='TwBase'") == "1")
            rows += db + "\n" + sqlite(db, "SELECT p, hex(data) FROM TwBase ORDER BY p") + "\n";
    return rows;
}

int LoopbackTest::bucketRows(const std::string& dir, uint32_t bucket) {
    int rows = 0;
    for (const std::string& db : sqliteFilesBelow(dir))
        if (sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name='TwBase'") == "1")
            rows += std::stoi(sqlite(db, "SELECT count(*) FROM TwBase WHERE p LIKE '/tw/" + std::to_string(bucket) + "/%'"));
    return rows;
}

std::string LoopbackTest::makeFile(const std::string& name, size_t size, uint32_t seed) {
    const std::string path = root.native("files/" + name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeSeededFile(path, size, seed);
    return path;
}

std::string collectionLine(const std::string& path, const std::string& name) {
    return "record " + path + " TwCollection dn=" + name;
}

std::string itemLine(const std::string& path, const std::string& name, const std::string& collection) {
    return "record " + path + " TwCollection dn=" + name + " vm=" + collection + ":items";
}

std::string fileLine(const std::string& path, const std::string& localFile) {
    return "file " + path + " " + localFile;
}

}  // namespace loopback
