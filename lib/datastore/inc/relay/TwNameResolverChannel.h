#pragma once
// The channel over which one engine asks another for a user's id by name (or the reverse) in
// an account domain ("NameResolver", body TwNameResolverMsg both ways). The same class serves
// both ends: the asking side blocks in resolveUserId, at most 10 seconds; the answering side
// looks the user up with the process's authentication manager, for peers it authenticated.
//
// TwNameResolverMsg, every field required, flag 128: "domain" text (the service's domain),
// "id" uint32 (4294967295: none given), "name" text, "found" bool.
#include <cstdint>
#include <memory>
#include <mutex>

#include "TwMessageChannel.h"
#include "TwObject.h"

class TwMessageHeader;
class TwRequestHandler;

class TwNameResolverMsg : public TwObject {
public:
    enum : uint32_t { NO_ID = 0xFFFFFFFFu };
    TwNameResolverMsg();
    void exchange(TwRecordExchange& ex) override;

    TwString m_domain;
    uint32_t m_id = NO_ID;
    TwString m_name;
    bool m_bFound = false;
};

class TwNameResolverChannel : public TwMessageChannel {
public:
    enum : int32_t { WAIT_SECONDS = 10 };

    TwNameResolverChannel();
    ~TwNameResolverChannel() override;
    TwString typeName() const override { return u"TwNameResolverChannel"; }

    // The user's id, -1 when the user was not found or no answer came in time. Connects, the
    // first time, to the sync server's address; throws TwConfigElementException "no remote
    // volume available" when there is none.
    int32_t resolveUserId(const TwString& userName);
    // Connects to this address instead (before the first call).
    void setEndpoint(const TwEndpoint& endpoint);

    // Answering side: runs on the receiving thread.
    void handleResolveRequest(std::unique_ptr<TwNameResolverMsg> request, const TwMessageHeader& header,
                              TwConnection* connection);

private:
    std::unique_ptr<TwRequestHandler> m_requestHandler;
    std::mutex m_lock;
    bool m_bConnected = false;
    bool m_bEndpointSet = false;
};
