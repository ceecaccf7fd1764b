#include "TwShareableViaWebLink.h"

#include "TwRecordExchange.h"
#include "TwValue.h"
#include "TwWebLinkInfo.h"

namespace {
const uint8_t kSynced = TwRecordField::KEEP_FLAGS;
}

TwShareableViaWebLink::TwShareableViaWebLink() = default;

TwShareableViaWebLink::TwShareableViaWebLink(const TwShareableViaWebLink& other) {
    setWebLink(other.getWebLink());
    if (other.m_info)
        m_info = std::make_unique<TwWebLinkInfo>(*other.m_info);
}

TwShareableViaWebLink& TwShareableViaWebLink::operator=(const TwShareableViaWebLink& other) {
    if (this != &other) {
        setWebLink(other.getWebLink());
        m_info = other.m_info ? std::make_unique<TwWebLinkInfo>(*other.m_info) : nullptr;
    }
    return *this;
}

TwShareableViaWebLink::~TwShareableViaWebLink() = default;

void TwShareableViaWebLink::setWebLink(const TwRecord* link) {
    m_webLink = link ? std::make_unique<TwRecord>(*link) : nullptr;
    deriveInfo();
}

void TwShareableViaWebLink::setWebLinkInfo(TwWebLinkInfo* info) {
    if (info == m_info.get())
        return;
    m_info.reset(info);
    if (!m_info)
        m_webLink.reset();
}

void TwShareableViaWebLink::deriveInfo() {
    m_info.reset();
    if (!m_webLink)
        return;
    TwRecord holder;
    holder.getOrAddField("wl").set(*m_webLink, kSynced);
    std::unique_ptr<TwWebLinkInfo> info;
    // Kept only when the nested record is a web-link info.
    if (holder.findField("wl").get(info))
        m_info = std::move(info);
}

bool TwShareableViaWebLink::readWebLinkRecord(const TwRecord& raw, TwRecord& out) {
    TwRecordField field = raw.findField("wl");
    return field.isValid() && field.valueType() == 5 && field.getRecord(out);
}

void TwShareableViaWebLink::writeWebLinkRecord(TwRecord& raw, const TwObject& object) {
    TwRecord nested;
    const_cast<TwObject&>(object).save(nested);
    raw.getOrAddField("wl").set(nested, kSynced);
}

void TwShareableViaWebLink::exchangeWebLink(TwRecordExchange& ex) {
    TwRecord& record = ex.getRecord();
    TwRecordField field = record.findField("wl");
    if (ex.isLoading()) {
        m_webLink.reset();
        auto link = std::make_unique<TwRecord>(TwRecord::noStorage);
        if (field.isValid() && field.getRecord(*link))
            m_webLink = std::move(link);
        deriveInfo();
        return;
    }
    if (m_info) {
        // The info's fields over the kept record, whose other fields stay.
        TwRecord nested = m_webLink ? TwRecord(*m_webLink) : TwRecord();
        m_info->save(nested);
        m_webLink = std::make_unique<TwRecord>(nested);
    }
    if (!m_webLink) {
        if (field.isValid())
            field.setNull(kSynced);
        return;
    }
    if (!field.isValid())
        field = record.getOrAddField("wl");
    field.setRecord(*m_webLink, kSynced);
}
