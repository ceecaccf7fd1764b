#pragma once
// The server's side of NTLM for the tests, computed here with OpenSSL on its own: a challenge
// message, and the check of an authenticate message's NTLMv2 and LMv2 responses.
#include <cstdint>
#include <string>
#include <vector>

namespace twtest {

std::vector<uint8_t> md4(const std::vector<uint8_t>& data);
std::vector<uint8_t> hmacMd5(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data);
std::vector<uint8_t> utf16le(const std::string& ascii);
std::vector<uint8_t> fromHex(const std::string& hex);

// A challenge message with the server challenge and, when given, AV pairs as target info.
std::vector<uint8_t> ntlmChallengeMessage(const uint8_t serverChallenge[8], const std::vector<uint8_t>& targetInfo);
// AV pairs naming the NetBIOS domain and server (ASCII), ended by the end-of-list pair.
std::vector<uint8_t> ntlmAvPairs(const std::string& domain, const std::string& server);

// An authenticate message as a server reads it.
struct NtlmAuthenticate {
    bool wellFormed = false;
    uint32_t flags = 0;
    std::vector<uint8_t> lm, nt, domain, user, workstation;  // the raw fields
    size_t sessionKeyLength = 0;
    size_t sessionKeyOffset = 0;
    size_t totalLength = 0;
};
NtlmAuthenticate parseNtlmAuthenticate(const std::vector<uint8_t>& message);

// Why the responses of the message do not prove the password; empty when they do. Checks the
// NTLMv2 proof over its blob, that the blob carries the target info, and the LMv2 response
// (unless it is all zeros).
std::string ntlmServerCheck(const NtlmAuthenticate& m, const std::string& password, const uint8_t serverChallenge[8],
                            const std::vector<uint8_t>& targetInfo);

}  // namespace twtest
