#pragma once
// The web-link sharing part of folders and file groups: the settings of a public link, stored
// as the optional nested record "wl" (flag 128; null or absent when there is none).
//
// Two views of one link: the stored record, kept whole whatever fields it holds (so fields
// another program version wrote survive a load and save), and the TwWebLinkInfo made from it.
// A nested record of another type gives no info. Writing puts the info's fields into the kept
// record, so an info changed or set through this part reaches the stored form.
#include <memory>

#include "TwRecord.h"

class TwObject;
class TwRecordExchange;
class TwWebLinkInfo;

class TwShareableViaWebLink {
public:
    TwShareableViaWebLink();
    TwShareableViaWebLink(const TwShareableViaWebLink& other);
    TwShareableViaWebLink& operator=(const TwShareableViaWebLink& other);
    virtual ~TwShareableViaWebLink();

    // The link's record, or null when the object has no web link.
    const TwRecord* getWebLink() const { return m_webLink.get(); }
    // Replaces the record (null: no link); the info is made anew from it.
    void setWebLink(const TwRecord* link);

    // The info, or null (not transferred).
    TwWebLinkInfo* getWebLinkInfo() const { return m_info.get(); }
    // Takes the info (may be null); the previous one is deleted unless it is the same object.
    void setWebLinkInfo(TwWebLinkInfo* info);

    // True with a copy of the raw record's "wl" when that is a nested record.
    static bool readWebLinkRecord(const TwRecord& raw, TwRecord& out);
    // Stores the object as the nested record "wl" of the raw record, flag 128.
    static void writeWebLinkRecord(TwRecord& raw, const TwObject& object);

protected:
    void exchangeWebLink(TwRecordExchange& ex);

private:
    void deriveInfo();

    std::unique_ptr<TwRecord> m_webLink;
    std::unique_ptr<TwWebLinkInfo> m_info;
};
