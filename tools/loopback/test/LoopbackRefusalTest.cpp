// Clients the server must not serve: a wrong password is refused by the handshake; a trust store
// without the server's CA, or a certificate for another host, ends the TLS handshake before any
// protocol message; another user reads nothing of Ann's bucket.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "LoopbackFixture.h"
#include "TestSupport.h"

namespace loopback {
namespace {

class LoopbackRefusal : public LoopbackTest {
protected:
    // True when some file below the folder, or the server's standard error, holds the text.
    bool serverFilesHold(const std::string& text) {
        std::vector<std::string> files{root.native("server.stderr")};
        for (const auto& e : std::filesystem::recursive_directory_iterator(server->dataDir()))
            if (e.is_regular_file())
                files.push_back(e.path().string());
        for (const std::string& f : files)
            if (readFile(f).find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(LoopbackRefusal, WrongPasswordIsRefusedAndStoresNothing) {
    // Ann's own client first, so that the server holds her bucket.
    Client& good = addClient("a", ann, "laptop-a");
    ASSERT_TRUE(good.startReady(server->port()));
    good.must(collectionLine("/tw/1234/kept", "kept"));
    ASSERT_TRUE(waitForServerToHold("/tw/1234/kept"));
    const std::string before = volumeRows(server->dataDir());

    User wrong = ann;
    wrong.password = "not-Anns-password";
    Client& intruder = addClient("intruder", wrong, "laptop-x");
    const std::string first = intruder.start(server->port());
    EXPECT_EQ(first.rfind("refused ", 0), 0u) << first;
    // "refused <status> <text>": a status number and a text.
    std::vector<std::string> parts;
    EXPECT_TRUE(test::searchRegex(first, "^refused ([0-9]+) (.+)$", &parts)) << first;
    EXPECT_EQ(intruder.process()->wait(seconds(60)), 3);
    EXPECT_EQ(bucketRows(intruder.dataDir(), 1234), 0);
    EXPECT_EQ(volumeRows(server->dataDir()), before);
    EXPECT_FALSE(serverFilesHold(wrong.password));
    EXPECT_FALSE(serverFilesHold(ann.password));
}

TEST_F(LoopbackRefusal, TlsFailsBeforeAnyProtocolMessage) {
    // A trust store without the server's CA.
    Client& untrusting = addClient("untrusting", ann, "laptop-u");
    untrusting.setCa(certs.otherCa);
    const std::string first = untrusting.start(server->port());
    EXPECT_EQ(first.rfind("tls-failed ", 0), 0u) << first;
    EXPECT_EQ(untrusting.process()->wait(seconds(60)), 4);

    // A server that shows a certificate for another host, to a client that trusts its CA.
    Server other(root.native("other-server"), root.native("users.xml"), certs.otherHostCert, certs.otherHostKey);
    ASSERT_TRUE(other.start());
    Client& misled = addClient("misled", ann, "laptop-m");
    const std::string second = misled.start(other.port());
    EXPECT_EQ(second.rfind("tls-failed ", 0), 0u) << second;
    EXPECT_EQ(misled.process()->wait(seconds(60)), 4);
    EXPECT_EQ(other.stop(), 0);

    for (Client* c : {&untrusting, &misled})
        EXPECT_EQ(bucketRows(c->dataDir(), 1234), 0) << c->name();
    // Neither server got as far as the hello: the password never reached them.
    EXPECT_FALSE(serverFilesHold(ann.password));
    EXPECT_EQ(readFile(root.native("other-server.stderr")).find(ann.password), std::string::npos);
}

TEST_F(LoopbackRefusal, AnotherUserReadsNothingOfTheBucket) {
    Client& annA = addClient("a", ann, "laptop-a");
    ASSERT_TRUE(annA.startReady(server->port()));
    annA.must(collectionLine("/tw/1234/private", "private"));
    ASSERT_TRUE(waitForServerToHold("/tw/1234/private"));

    Client& bobs = addClient("bob", bob, "bob-desk");
    ASSERT_TRUE(bobs.startReady(server->port()));
    bobs.must(collectionLine("/tw/5678/own", "own"));
    ASSERT_TRUE(waitForServerToHold("/tw/5678/own"));
    // Ann saves while Bob's client follows his own bucket and the share he made: nothing of
    // hers reaches him.
    annA.must(collectionLine("/tw/1234/after", "after"));
    ASSERT_TRUE(waitForServerToHold("/tw/1234/after"));
    bobs.must(collectionLine("/tw/5678/own_after", "own_after"));
    ASSERT_TRUE(waitUntil([&] { return bobs.dump().count("/tw/5678/own_after") == 1; }, seconds(60)));
    for (const auto& [path, rest] : shared(bobs.dump()))
        EXPECT_NE(path.rfind("/tw/1234/", 0), 0u) << "bob holds " << path << " " << rest;
}

}  // namespace
}  // namespace loopback
