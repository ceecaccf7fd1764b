// The client role's own flow against a real server: a record and a file saved through the line
// control show in the dump at once, bad lines are answered with errors and change nothing, and
// a restart on the same folder finds everything again.
#include "LoopbackFixture.h"

namespace loopback {
namespace {

using LoopbackClient = LoopbackTest;

TEST_F(LoopbackClient, SavesRecordsAndFilesAndKeepsThemAcrossARestart) {
    Client& c = addClient("a", ann, "laptop-a");
    ASSERT_TRUE(c.startReady(server->port()));

    c.must(collectionLine("/tw/1234/docs", "Docs"));
    c.must("record /tw/1234/note TwCollection dn=\"A note\" vm=/tw/1234/docs:share_list:3");
    const std::string file = makeFile("small.bin", 1000, 7);
    c.must(fileLine("/tw/1234/small", file));

    auto dump = c.dump();
    ASSERT_TRUE(dump.count("/tw/1234/docs")) << describeDifference(dump, {});
    EXPECT_EQ(fieldOf(dump["/tw/1234/docs"], "type"), "TwCollection");
    EXPECT_EQ(fieldOf(dump["/tw/1234/docs"], "dn"), "Docs");
    // A blank of a text is escaped, so that fields still split at blanks.
    EXPECT_EQ(fieldOf(dump["/tw/1234/note"], "dn"), "A%20note");
    EXPECT_NE(dump["/tw/1234/note"].find("/tw/1234/docs"), std::string::npos) << dump["/tw/1234/note"];
    const std::string& group = dump["/tw/1234/small"];
    EXPECT_EQ(fieldOf(group, "type"), "TwFileGroup");
    EXPECT_EQ(fieldOf(group, "dn"), "small.bin");
    EXPECT_EQ(fieldOf(group, "size"), "1000");
    EXPECT_EQ(fieldOf(group, "sha1"), sha1Of(file));
    // The stored copy's place is this client's own business.
    EXPECT_EQ(group.find("storage_key"), std::string::npos) << group;

    // Refused lines: each answers one error, and the next command still works.
    struct Bad {
        const char* line;
        const char* error;
    } bad[] = {
        {"record /tw/1234/x NoSuchType", "no record type NoSuchType"},
        {"record /tw/1234/docs TwFileGroup", "holds a TwCollection"},
        {"record /tw/1234/y TwCollection sp=b:true", "does not take"},
        {"record /tw/1234/y TwCollection vm=nowhere", "membership wants"},
        {"file /tw/1234/z /no/such/file", "not a file"},
        {"file relative/path /etc/hostname", "not a dsid path"},
        {"rename /tw/1234/missing x", "lookup of /tw/1234/missing"},
        {"frobnicate", "unknown command frobnicate"},
        {"record \"/tw/1234/open", "unterminated quote"},
    };
    for (const Bad& b : bad) {
        const Answer answer = c.command(b.line);
        EXPECT_FALSE(answer.ok) << b.line;
        EXPECT_NE(answer.final.find(b.error), std::string::npos) << b.line << " -> " << answer.final;
    }
    const auto after = c.dump();
    EXPECT_EQ(after.count("/tw/1234/x") + after.count("/tw/1234/y") + after.count("/tw/1234/z"), 0u);

    // A new version of the file: the group's latest is the new one.
    const std::string edited = makeFile("small2.bin", 2000, 8);
    c.must(fileLine("/tw/1234/small", edited));
    dump = c.dump();
    EXPECT_EQ(fieldOf(dump["/tw/1234/small"], "sha1"), sha1Of(edited));

    ASSERT_EQ(c.quit(), 0) << c.process()->stderrTail();
    Client& again = addClient("a", ann, "laptop-a");
    ASSERT_TRUE(again.startReady(server->port()));
    const auto restarted = again.dump();
    for (const char* p : {"/tw/1234/docs", "/tw/1234/note", "/tw/1234/small"}) {
        ASSERT_TRUE(restarted.count(p)) << p;
        EXPECT_EQ(fieldOf(restarted.at(p), "dn"), fieldOf(dump.at(p), "dn")) << p;
    }
    EXPECT_EQ(fieldOf(restarted.at("/tw/1234/small"), "sha1"), sha1Of(edited));
}

}  // namespace
}  // namespace loopback
