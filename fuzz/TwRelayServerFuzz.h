#pragma once
// Entry function of the relay_server fuzz target: byte 0 picks the request name (every relay
// request, then one no handler serves), byte 1 the message id, and the rest is the message's
// body, one serialized record of any type. The body reaches the relay server's handlers as if
// an authenticated peer, user 5, had sent it, over an in-memory server volume that holds
// records of user 6 and of the volume itself; every record the volume writes or removes must
// lie in bucket 5. Never throws; returns 0; a broken invariant aborts the process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

int twFuzzRelayServer(const uint8_t* data, size_t size);
// Unmounts and closes the server volume (the next input builds a new one), for a test program
// that goes on with other tests.
void twFuzzRelayServerFinish();

// The seed inputs: a well-formed body of every request under its own name, and some under
// other names, each with the name it is saved under.
std::vector<std::pair<std::string, std::vector<uint8_t>>> twFuzzRelayServerSeeds();
