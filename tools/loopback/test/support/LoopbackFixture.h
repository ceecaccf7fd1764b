#pragma once
// The fixture of the end-to-end tests: a scratch folder with the users file, the server role on
// its data folder and the clients a test starts (user 1234 "ann" on "laptop-a" and "laptop-b",
// user 5678 "bob"), stopped cleanly at the end. Helpers that save through the clients' line
// control and wait for the clients to agree.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "LoopbackHarness.h"

namespace loopback {

// Bob's collection that he shares with Ann, read-only.
inline const std::string kBobShared = "/tw/5678/bob_shared";

class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A client of the user on its own data folder (made, not started).
    Client& addClient(const std::string& name, const User& user, const std::string& workspace);
    // Client A ("laptop-a") and B ("laptop-b") of Ann, started and ready.
    void startAnnsClients();
    // The shares the users file lists: Bob's collection, read-only for Ann.
    virtual std::vector<Share> shares() const { return {Share{bob.id, kBobShared, ann.id, "read"}}; }

    // The dumps of every client equal (records of "f" 12 aside) and holding every path given,
    // within the limit; a test failure naming the difference otherwise.
    bool waitForAgreement(const std::vector<Client*>& clients, const std::vector<std::string>& paths,
                          Millis limit = seconds(300));
    // The four "chid_rec" markers of the user's bucket on the client equal the bucket change id
    // it reports, within the limit (markers of shared folders' buckets aside).
    bool waitForMarkersAtBucket(Client& client, Millis limit = seconds(120));
    // The server's volume holds a record at the path, within the limit.
    bool waitForServerToHold(const std::string& path, Millis limit = seconds(120));
    // Stops the client and starts it again on its folder: it opens its bucket's query anew.
    void restart(Client& client);
    // The client's markers of the bucket.
    static std::map<std::string, std::string> bucketMarkers(Client& client, uint32_t bucket);

    // Every row of the volumes below the folder (path and data), to see that nothing changed.
    std::string volumeRows(const std::string& dir);
    // Rows of the bucket in the volumes below the folder.
    int bucketRows(const std::string& dir, uint32_t bucket);

    // A file of the size with bytes from the seed, in the scratch folder; its path.
    std::string makeFile(const std::string& name, size_t size, uint32_t seed);

    ScratchDir root;
    const Certificates& certs = Certificates::get();
    User ann{1234, "ann", "ann-Pass-31"};
    User bob{5678, "bob", "bob-Pass-57"};
    std::unique_ptr<Server> server;
    Client* a = nullptr;
    Client* b = nullptr;
    std::vector<std::unique_ptr<Client>> clients;
};

// The control lines of the client, in one place.
std::string collectionLine(const std::string& path, const std::string& name);
// A record of the item type, member of the collection's vector.
std::string itemLine(const std::string& path, const std::string& name, const std::string& collection);
std::string fileLine(const std::string& path, const std::string& localFile);

}  // namespace loopback
