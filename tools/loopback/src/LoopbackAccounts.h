#pragma once
// The loopback server's accounts: the authentication handler of the service domain and the
// handshake's server support, over the TwUser records of the server volume.
//
// Each user is one TwUser record in the root bucket ("user_<id>"), holding a random 16-byte salt
// and the salted hash of the password, D(salt, password), with the digest the handshake uses:
// the client proves the password by D(nonce, D(salt, password)), so that is what the server must
// keep (it never keeps the password). The proof is compared in constant time. A user logs in
// by its id in decimal.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "TwAuthHandler.h"
#include "TwProtoServerSupport.h"
#include "TwString.h"

class TwDatastoreSession;
class TwLocalVolume;
struct LoopbackServerSettings;

class LoopbackAccounts : public TwAuthHandler, public TwProtoServerSupport {
public:
    // The records live in the volume; hashAlgorithm is the handshake's digest (TwHash code).
    LoopbackAccounts(TwLocalVolume& volume, int32_t volumeId, int32_t hashAlgorithm);
    ~LoopbackAccounts() override;

    // Brings the volume in line with the settings: a user without a record gets one, a user
    // whose password changed gets a new salt and hash, each user's quota record its limit,
    // each share its collection (created when missing) and the access list of its user in the
    // owner's bucket. False with the reason in error when a save fails.
    bool apply(const LoopbackServerSettings& settings, std::string& error);

    // Where the user's record lives.
    static TwString userRecordPath(uint32_t userId);

    int authenticate(const TwAuthCredentials& credentials, TwAuthToken& token) override;
    bool getUserByName(const char16_t* userName, TwUser*& user) override;
    bool getUserById(uint32_t userId, TwUser*& user) override;
    // The users come from the settings only: no organizations, no changes through the manager.
    bool getOrgById(uint32_t, TwOrganization*&) override { return false; }
    bool getUserByDisplayName(const char16_t*, TwUser*&) override { return false; }
    bool createUser(TwUser*) override { return false; }
    bool updateUser(TwUser*) override { return false; }
    bool deleteUser(TwUser*, bool) override { return false; }
    bool createOrganization(TwOrganization*) override { return false; }
    bool updateOrganization(TwOrganization*) override { return false; }

    std::vector<uint8_t> getPasswordSalt(const TwUser* user) override;
    uint32_t getVolumeId(const TwUser* user) override;
    TwString getDisplayName(const TwUser* user) override;
    TwString getUserName(const TwUser* user) override;
    uint32_t getGeneration(const TwUser* user) override;
    void deleteUser(TwUser* user) override;
    PodLookup findPod(const TwUser* user, PodEndpoint& pod) override;
    bool requiresSecondFactor(uint32_t userId, std::vector<uint8_t>& expectedId) override;
    void recordLogin(uint32_t userId, const TwString& agentName, const TwString& agentHostInfo) override;

private:
    // The id of the login name (the decimal id); 0 when unknown.
    uint32_t idOf(const TwString& loginName) const;
    std::unique_ptr<TwUser> load(uint32_t userId);
    std::unique_ptr<TwDatastoreSession> openSession();

    TwLocalVolume& m_volume;
    int32_t m_volumeId;
    int32_t m_hashAlgorithm;
    // Filled by apply, before the server listens; read only afterwards.
    std::map<TwString, uint32_t> m_ids;
};
