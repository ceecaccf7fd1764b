#pragma once
// What the server side of the protocol handshake needs to know about users, their pods and
// their logins. Users are datastore records and pods belong to the pod manager, neither of
// which the framework links; the datastore library implements this interface and installs it
// when it starts. The protocol channel only calls it.
//
// Without an installed implementation the server treats a user it found as one without salt,
// metadata generation or second factor, whose volume is local (no redirect), and records no
// login; it cannot delete the users that lookups hand over, so an authentication handler that
// finds users comes with an implementation.
#include <cstdint>
#include <vector>

#include "TwString.h"

class TwUser;

class TwProtoServerSupport {
public:
    // Where a user's volume lives, as far as redirects are concerned.
    enum PodLookup : int32_t {
        POD_LOCAL_VOLUME = 0,  // the volume is missing or not a remote volume: no redirect
        POD_NOT_FOUND = 1,     // the remote volume names a pod that is not configured
        POD_LOCAL = 2,         // the pod is this server's own
        POD_REMOTE = 3,        // the pod is another server's: the client is redirected
    };

    // The pod that serves a user's volume.
    struct PodEndpoint {
        TwString podName;
        TwString host;
        uint16_t port = 0;
        bool ssl = false;
        TwString proxy;
    };

    virtual ~TwProtoServerSupport();

    // The process's implementation; null withdraws it. The caller keeps ownership and removes
    // it before destroying it.
    static void install(TwProtoServerSupport* support);
    static TwProtoServerSupport* get();

    // --- Users found by the authentication manager ---------------------------------------------
    virtual std::vector<uint8_t> getPasswordSalt(const TwUser* user) = 0;
    virtual uint32_t getVolumeId(const TwUser* user) = 0;
    virtual TwString getDisplayName(const TwUser* user) = 0;
    virtual TwString getUserName(const TwUser* user) = 0;
    // The user's metadata generation.
    virtual uint32_t getGeneration(const TwUser* user) = 0;
    // Deletes a user that a lookup handed over.
    virtual void deleteUser(TwUser* user) = 0;

    // --- Pods -----------------------------------------------------------------------------------
    // Where the user's volume lives; for POD_NOT_FOUND the pod name is set, for POD_REMOTE the
    // whole endpoint.
    virtual PodLookup findPod(const TwUser* user, PodEndpoint& pod) = 0;

    // --- Second factor --------------------------------------------------------------------------
    // True when the user must prove a second factor to log in; expectedId then receives the
    // bytes of the second-factor id the user holds (empty when the user has none yet).
    virtual bool requiresSecondFactor(uint32_t userId, std::vector<uint8_t>& expectedId) = 0;

    // --- Login records --------------------------------------------------------------------------
    virtual void recordLogin(uint32_t userId, const TwString& agentName, const TwString& agentHostInfo) = 0;
};
