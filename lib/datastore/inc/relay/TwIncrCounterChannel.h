#pragma once
// Two small channels that increment a datastore counter held by the peer:
// TwIncrCounterChannel adds 1 ("IncrCounterRequest" / "IncrCounterResponse"),
// TwIncrCounterIfEqualChannel adds 1 only while the counter holds a given value
// ("IncrCounterIfEqualRequest" / "IncrCounterIfEqualResponse"). Each class is both ends: the
// asking side blocks until the reply or 10 seconds; the serving side (created by the peer's
// channel request) increments the counter in its own datastore and answers with its value.
//
// Records (namespace icc, every field required unless said otherwise, flag 128):
//     "TwIncrCounterRequest"          "dsid" path
//     "TwIncrCounterIfEqualRequest"   "dsid" path, "ieval" int64
//     "TwIncrCounterResponse", "TwIncrCounterIfEqualResponse"
//                                     "val" int64 (0 when it failed), "status" uint32 (optional,
//                                     0; the datastore status, written only when not 0)
//
// The serving side serves only a peer that it authenticated, and increments only counters in
// the peer's own bucket (any for a super-user peer); the increment itself runs with a
// super-user token of the channel's own, as the datastore asks for counters.
#include <cstdint>
#include <memory>
#include <mutex>

#include "TwAuthToken.h"
#include "TwDsId.h"
#include "TwEndpoint.h"
#include "TwMessageChannel.h"
#include "TwObject.h"

class TwMessageChannelExistsStatusHolder;
class TwMessageHeader;
class TwRequestHandler;
class TwTaskGroup;

namespace icc {

class TwIncrCounterRequest : public TwObject {
public:
    TwIncrCounterRequest() = default;
    explicit TwIncrCounterRequest(const TwDsId& dsid) : m_dsid(dsid) {}
    void exchange(TwRecordExchange& ex) override;
    const TwDsId& getDsId() const { return m_dsid; }

private:
    TwDsId m_dsid;
};

class TwIncrCounterIfEqualRequest : public TwObject {
public:
    TwIncrCounterIfEqualRequest() = default;
    TwIncrCounterIfEqualRequest(const TwDsId& dsid, int64_t ieval) : m_dsid(dsid), m_ieval(ieval) {}
    void exchange(TwRecordExchange& ex) override;
    const TwDsId& getDsId() const { return m_dsid; }
    int64_t getIfEqualVal() const { return m_ieval; }

private:
    TwDsId m_dsid;
    int64_t m_ieval = 0;
};

// The reply of both channels' forms; the two type names share this layout.
class TwIncrCounterResponse : public TwObject {
public:
    TwIncrCounterResponse() = default;
    TwIncrCounterResponse(int64_t val, uint32_t status) : m_val(val), m_status(status) {}
    void exchange(TwRecordExchange& ex) override;
    int64_t getVal() const { return m_val; }
    uint32_t getStatus() const { return m_status; }

private:
    int64_t m_val = 0;
    uint32_t m_status = 0;
};

class TwIncrCounterIfEqualResponse : public TwIncrCounterResponse {
public:
    using TwIncrCounterResponse::TwIncrCounterResponse;
};

}  // namespace icc

// The shared machinery of the two counter channels.
class TwCounterChannelBase : public TwMessageChannel {
public:
    // Statuses the blocking call reports besides the datastore's.
    enum : int32_t { STATUS_TIMED_OUT = -1, STATUS_CHANNEL_ERROR = -2 };
    // Seconds a blocking call waits for its reply.
    enum : int32_t { WAIT_SECONDS = 10 };

    ~TwCounterChannelBase() override;

    // Copies the peer's address; does not connect, and does not move a connected channel.
    void setEndpoint(const TwEndpoint& endpoint);
    bool isClosed();
    void handleClose() override;

    // Serving side: answers the request with that message id (called on the channel's task
    // group by the request's task).
    void serve(const TwDsId& counter, int64_t ifEqualVal, uint32_t messageId, const TwAuthToken& peer);
    const std::shared_ptr<TwMessageChannelExistsStatusHolder>& getExistsHolder() const { return m_holder; }
    TwTaskGroup& getTaskGroup() { return *m_taskGroup; }
    bool isIfEqual() const { return m_bIfEqual; }

protected:
    explicit TwCounterChannelBase(bool ifEqual);
    // The blocking call of both forms.
    int64_t call(const TwDsId& counter, int64_t ifEqualVal, int32_t& status);

private:
    void releaseExistsHolder();

    bool m_bIfEqual;
    std::shared_ptr<TwTaskGroup> m_taskGroup;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
    std::unique_ptr<TwRequestHandler> m_requestHandler;
    std::mutex m_lock;
    bool m_bConnected = false;
    bool m_bClosed = false;
};

class TwIncrCounterChannel : public TwCounterChannelBase {
public:
    TwIncrCounterChannel();
    ~TwIncrCounterChannel() override;
    TwString typeName() const override { return u"TwIncrCounterChannel"; }
    // The counter's value after the increment, 0 when it failed or no reply came in time.
    int64_t incrCounter(const TwDsId& counter);
    // The same; status is the datastore's (0 success), STATUS_TIMED_OUT or STATUS_CHANNEL_ERROR.
    int64_t incrCounter(const TwDsId& counter, int32_t& status);
};

class TwIncrCounterIfEqualChannel : public TwCounterChannelBase {
public:
    TwIncrCounterIfEqualChannel();
    ~TwIncrCounterIfEqualChannel() override;
    TwString typeName() const override { return u"TwIncrCounterIfEqualChannel"; }
    // The counter's value afterwards (unchanged when it did not hold the value), 0 when it
    // failed or no reply came in time.
    int64_t incrCounterIfEqual(const TwDsId& counter, int64_t ifEqualVal);
    int64_t incrCounterIfEqual(const TwDsId& counter, int64_t ifEqualVal, int32_t& status);
};
