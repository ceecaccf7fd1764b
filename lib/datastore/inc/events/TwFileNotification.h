#pragma once
// Notifications of the transfer queues: an entry appeared or moved, or left.
//
// The keeper of the queues calls its listeners directly, on its own thread and under its own
// lock, with a notification that lives for the call; listeners copy what they keep and never
// call back into the keeper.
#include <iosfwd>

#include "TwDsId.h"

class TwFileNotification {
public:
    TwFileNotification(const TwDsId& id, const TwDsId& preceding, bool entryFlag)
        : m_dsId(id), m_precedingDsId(preceding), m_flag(entryFlag) {}
    virtual ~TwFileNotification();
    TwFileNotification(const TwFileNotification&) = default;
    TwFileNotification& operator=(const TwFileNotification&) = default;

    // The entry's path id: the file group's id with the version's storage key appended.
    const TwDsId& getDsId() const { return m_dsId; }
    // The entry before this one in its queue; empty when there is none.
    const TwDsId& getPrecedingDsId() const { return m_precedingDsId; }
    // The entry's flag, passed on unchanged.
    bool getFlag() const { return m_flag; }

private:
    TwDsId m_dsId;
    TwDsId m_precedingDsId;
    bool m_flag;
};

// "{dsid=<id> precedingDsid=<id>}"; an empty id writes nothing.
std::ostream& operator<<(std::ostream& os, const TwFileNotification& notification);

// A listener of one direction's queue; both calls do nothing unless overridden.
class TwFileNotificationListener {
public:
    virtual ~TwFileNotificationListener();
    // An entry was added or moved, or is reported to a newly registered listener.
    virtual void notify(const TwFileNotification& notification);
    // The entry left the queue.
    virtual void removed(const TwFileNotification& notification);
};
