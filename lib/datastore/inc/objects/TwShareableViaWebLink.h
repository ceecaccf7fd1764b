#pragma once
// The web-link sharing part of folders and file groups: the settings of a public link, stored
// as the optional nested record "wl" (flag 128; null or absent when there is none). The stored
// record is kept whole, whatever fields it holds, and written back as it was read.
#include <memory>

#include "TwRecord.h"

class TwRecordExchange;

class TwShareableViaWebLink {
public:
    TwShareableViaWebLink() = default;
    TwShareableViaWebLink(const TwShareableViaWebLink& other);
    TwShareableViaWebLink& operator=(const TwShareableViaWebLink& other);
    virtual ~TwShareableViaWebLink();

    // The link's record, or null when the object has no web link.
    const TwRecord* getWebLink() const { return m_webLink.get(); }
    void setWebLink(const TwRecord* link) { m_webLink = link ? std::make_unique<TwRecord>(*link) : nullptr; }

protected:
    void exchangeWebLink(TwRecordExchange& ex);

private:
    std::unique_ptr<TwRecord> m_webLink;
};
