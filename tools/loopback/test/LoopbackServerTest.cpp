// The server role on its own: the port on its first line, logins proven against the salted
// hashes it keeps in its volume (a wrong password refused by the handshake), a restart that keeps
// the stored accounts and takes a changed password, the clean ends on SIGTERM and at the end of
// standard input, and settings files it refuses to start with.
#include <fstream>

#include "FileTestSupport.h"
#include "LoopbackHarness.h"
#include "TestSupport.h"

namespace loopback {
namespace {

class LoopbackServer : public ::testing::Test {
protected:
    std::string usersFile() { return root.native("users.xml"); }
    void writeUsers(const std::string& annsPassword) {
        writeUsersFile(usersFile(), {{1234, "ann", annsPassword}, {5678, "bob", "bob-Pass-57"}}, {});
    }
    Server makeServer() { return Server(root.native("server"), usersFile(), certs.serverCert, certs.serverKey); }
    // The first line of a client of Ann with the password, which then ends.
    std::string login(Server& server, const std::string& password, const std::string& name) {
        Client client(name, root.native(name), User{1234, "ann", password}, "laptop-" + name, certs.ca);
        const std::string first = client.start(server.port());
        if (first == "ready")
            EXPECT_EQ(client.quit(), 0) << client.process()->stderrTail();
        else
            client.process()->wait(seconds(60));
        return first;
    }
    // Ann's stored account: the data of her user record in the server volume.
    std::string annsRecord() {
        return sqlite(root.native("server/volume/default_db.sqlite"),
                      "SELECT hex(data) FROM TwBase WHERE p = '/tw/1/user_1234';");
    }

    ScratchDir root;
    const Certificates& certs = Certificates::get();
};

TEST_F(LoopbackServer, LogsInByTheStoredHashRefusesAWrongPasswordAndStopsOnSigterm) {
    writeUsers("ann-Pass-31");
    Server server = makeServer();
    ASSERT_TRUE(server.start());
    EXPECT_EQ(login(server, "ann-Pass-31", "a"), "ready");
    const std::string refused = login(server, "ann-pass-31", "x");
    EXPECT_TRUE(test::searchRegex(refused, "^refused 2 .+$")) << refused;

    const std::string record = annsRecord();
    EXPECT_FALSE(record.empty()) << "the account is a record of the volume";
    std::string hexPassword;
    for (unsigned char c : std::string("ann-Pass-31")) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        hexPassword += two;
    }
    EXPECT_EQ(record.find(hexPassword), std::string::npos) << "the clear password is not stored";
    EXPECT_EQ(server.stop(), 0) << server.process()->stderrTail();
}

TEST_F(LoopbackServer, RestartKeepsTheAccountAndTakesAChangedPassword) {
    writeUsers("first-Pass-1");
    Server server = makeServer();
    ASSERT_TRUE(server.start());
    const std::string record = annsRecord();
    server.kill();  // no clean end: the volume reopens as it was
    ASSERT_TRUE(server.start());
    EXPECT_EQ(annsRecord(), record) << "an unchanged password keeps its salt and hash";
    EXPECT_EQ(login(server, "first-Pass-1", "a"), "ready");
    EXPECT_EQ(server.stop(), 0) << server.process()->stderrTail();

    writeUsers("second-Pass-2");
    ASSERT_TRUE(server.start());
    EXPECT_NE(annsRecord(), record);
    EXPECT_EQ(login(server, "first-Pass-1", "b").rfind("refused 2 ", 0), 0u);
    EXPECT_EQ(login(server, "second-Pass-2", "c"), "ready");
    // The end of standard input ends the server as cleanly as SIGTERM.
    server.process()->closeInput();
    EXPECT_EQ(server.process()->wait(seconds(60)), 0) << server.process()->stderrTail();
}

TEST_F(LoopbackServer, SettingsItCannotServeEndTheStartWithAMessage) {
    const std::string ann = "<user id=\"1234\" name=\"ann\" password=\"pw\"/>";
    const struct {
        const char* content;
        const char* message;
    } cases[] = {
        {"<loopback><user id=\"1234\" name=\"ann\"", "users.xml"},
        {"<users/>", "the root element is not <loopback>"},
        {"<loopback/>", "no user"},
        {"<loopback><user id=\"1\" name=\"ann\" password=\"pw\"/></loopback>", "bad user id \"1\""},
        {"<loopback><user id=\"12x\" name=\"ann\" password=\"pw\"/></loopback>", "bad user id \"12x\""},
        {"<loopback><user id=\"1234\" name=\"ann\"/></loopback>", "user 1234 needs a name and a password"},
        {"<loopback><user id=\"1234\" name=\"ann\" password=\"pw\" quota=\"-5\"/></loopback>", "bad user quota"},
        {"<loopback><user id=\"1234\" name=\"ann\" password=\"pw\"/><user id=\"1234\" name=\"bob\" password=\"pw\"/>"
         "</loopback>",
         "user 1234 \"bob\" is listed twice"},
        {"<loopback><user id=\"1234\" name=\"ann\" password=\"pw\"/><user id=\"5678\" name=\"ann\" password=\"pw\"/>"
         "</loopback>",
         "user 5678 \"ann\" is listed twice"},
        {"<loopback><user id=\"1234\" name=\"ann\" password=\"pw\"/>"
         "<share owner=\"5678\" path=\"/tw/5678/s\" with=\"1234\"/></loopback>",
         "share /tw/5678/s names an unknown user"},
        {"<loopback><user id=\"1234\" name=\"ann\" password=\"pw\"/><user id=\"5678\" name=\"bob\" password=\"pw\"/>"
         "<share owner=\"5678\" path=\"/tw/1234/s\" with=\"1234\"/></loopback>",
         "share path \"/tw/1234/s\" is not a collection in the bucket of user 5678"},
        {"<loopback><user id=\"1234\" name=\"ann\" password=\"pw\"/><user id=\"5678\" name=\"bob\" password=\"pw\"/>"
         "<share owner=\"5678\" path=\"/tw/5678/s\" with=\"1234\" access=\"all\"/></loopback>",
         "bad share access \"all\""},
    };
    for (const auto& c : cases) {
        std::ofstream(usersFile(), std::ios::trunc) << c.content;
        Process process({LOOPBACK_PROGRAM, "server", "--config", usersFile(), "--data", root.native("server"),
                         "--cert", certs.serverCert, "--key", certs.serverKey},
                        root.native("bad.stderr"));
        process.start();
        EXPECT_FALSE(process.readLine(seconds(60))) << c.content << ": no port line";
        EXPECT_EQ(process.wait(seconds(60)), 1) << c.content;
        EXPECT_NE(process.stderrTail().find(c.message), std::string::npos) << c.content << "\n" << process.stderrTail();
    }
}

}  // namespace
}  // namespace loopback
