// Conflicts settled by the server: two versions saved while it was down (the one it receives
// first wins, the other becomes a branch file with the conflict name), and a save into a share
// the user may only read (the server's copy comes back).
#include "LoopbackFixture.h"

namespace loopback {
namespace {

using LoopbackConflict = LoopbackTest;

const std::string kReport = "/tw/1234/report";
const std::string kConflictName = "report (from laptop-b).txt";

// The path of the record whose dump line names the display name, or "".
std::string pathNamed(const std::map<std::string, std::string>& dump, const std::string& name) {
    for (const auto& [path, rest] : dump)
        if (fieldOf(rest, "dn") == dumpText(name))
            return path;
    return "";
}

// The dump with the versions cut out of a group's history ("previous_key" "!branch") left out of
// its "global_map": a client keeps such a version while it holds a local copy of it (B, whose
// version lost) and prunes it otherwise (A), so the group's map need not agree on them.
std::map<std::string, std::string> withoutBranchRoots(std::map<std::string, std::string> dump) {
    for (auto& [path, rest] : dump) {
        const std::string map = fieldOf(rest, "global_map");
        if (map.empty())
            continue;
        std::string kept;
        for (const std::string& key : mapKeys(map)) {
            const std::string version = nestedField(map, key);
            if (nestedField(version, "previous_key") != "!branch")
                kept += (kept.empty() ? "" : ",") + key + "=" + version;
        }
        const size_t at = rest.find(" global_map=" + map);
        if (at != std::string::npos)
            rest.replace(at, map.size() + 12, " global_map={" + kept + "}");
    }
    return dump;
}

TEST_F(LoopbackConflict, VersionsSavedWhileTheServerIsDownKeepTheServersFirstAndBranchTheOther) {
    startAnnsClients();
    const std::string first = makeFile("v1/report.txt", 3000, 1);
    a->must(fileLine(kReport, first));
    a->must("rename " + kReport + " report.txt");
    ASSERT_TRUE(waitUntil([&] { return fieldOf(b->dump()[kReport], "sha1") == sha1Of(first); }, seconds(120)));

    ASSERT_EQ(server->stop(), 0);
    const std::string fromA = makeFile("a/report.txt", 5000, 2);
    const std::string fromB = makeFile("b/report.txt", 7000, 3);
    a->must(fileLine(kReport, fromA));
    b->must(fileLine(kReport, fromB));
    const std::string keyA = fieldOf(a->dump()[kReport], "last_key");
    const std::string keyB = fieldOf(b->dump()[kReport], "last_key");
    ASSERT_FALSE(keyA.empty());
    ASSERT_FALSE(keyB.empty());
    // B waits stopped until the server holds A's version, so that the server holds A's first.
    ASSERT_EQ(b->quit(), 0);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string version = nestedField(fieldOf(a->dump()[kReport], "global_map"), keyA);
            return nestedField(version, "present_on_server") == "true";
        },
        seconds(180)))
        << a->dump()[kReport];
    ASSERT_TRUE(b->startReady(server->port()));

    std::string branch;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto onA = a->dump();
            auto onB = b->dump();
            branch = pathNamed(onB, kConflictName);
            return !branch.empty() && pathNamed(onA, kConflictName) == branch &&
                   fieldOf(onA[kReport], "sha1") == sha1Of(fromA) && fieldOf(onB[kReport], "sha1") == sha1Of(fromA) &&
                   fieldOf(onA[branch], "sha1") == sha1Of(fromB) && fieldOf(onB[branch], "sha1") == sha1Of(fromB);
        },
        seconds(240)))
        << describeDifference(shared(a->dump()), shared(b->dump()));
    std::map<std::string, std::string> onA;
    std::map<std::string, std::string> onB;
    EXPECT_TRUE(waitUntil(
        [&] {
            onA = withoutBranchRoots(shared(a->dump()));
            onB = withoutBranchRoots(shared(b->dump()));
            return onA == onB;
        },
        seconds(120)))
        << describeDifference(onA, onB);
    EXPECT_EQ(fieldOf(onA[kReport], "last_key"), keyA);
    // Every version either client made is in one of the two groups as they agree on them, and
    // the losing one is the branch's.
    std::vector<std::string> keys = mapKeys(fieldOf(onA[kReport], "global_map"));
    for (const std::string& k : mapKeys(fieldOf(onA[branch], "global_map")))
        keys.push_back(k);
    for (const std::string& made : {keyA, keyB})
        EXPECT_EQ(std::count(keys.begin(), keys.end(), made), 1) << made;
    EXPECT_EQ(mapKeys(fieldOf(onA[branch], "global_map")), std::vector<std::string>{keyB});
}

// A record in the shared collection's folder vector, which the share covers.
std::string sharedLine(const std::string& path, const std::string& name) {
    return "record " + path + " TwCollection dn=" + name + " vm=" + kBobShared + ":filefolder";
}

TEST_F(LoopbackConflict, SaveIntoAReadOnlyShareEndsAsTheServersCopy) {
    Client& bobs = addClient("bob", bob, "bob-desk");
    ASSERT_TRUE(bobs.startReady(server->port()));
    const std::string note = kBobShared + "_note";
    bobs.must(sharedLine(note, "bobs_note"));
    ASSERT_TRUE(waitForServerToHold(note));
    startAnnsClients();
    bool arrived = waitUntil([&] { return fieldOf(b->dump()[note], "dn") == "bobs_note"; }, seconds(60));
    ASSERT_TRUE(arrived);

    // Ann may only read: the server refuses her change (status 2) and her client takes its copy.
    b->must(sharedLine(note, "anns_change"));
    std::map<std::string, std::string> onB;
    EXPECT_TRUE(waitUntil(
        [&] {
            onB = b->dump();
            bool failedUploadLeft = false;
            for (const auto& [path, rest] : onB)
                failedUploadLeft |= rest.find("TwFailedSyncUpload") != std::string::npos;
            return fieldOf(onB[note], "dn") == "bobs_note" && !failedUploadLeft;
        },
        seconds(120)))
        << describeDifference(onB, {});
    EXPECT_EQ(fieldOf(bobs.dump()[note], "dn"), "bobs_note");
}

}  // namespace
}  // namespace loopback
