#include "TwShareableViaWebLink.h"

#include "TwRecordExchange.h"
#include "TwValue.h"

TwShareableViaWebLink::TwShareableViaWebLink(const TwShareableViaWebLink& other) { setWebLink(other.getWebLink()); }

TwShareableViaWebLink& TwShareableViaWebLink::operator=(const TwShareableViaWebLink& other) {
    if (this != &other)
        setWebLink(other.getWebLink());
    return *this;
}

TwShareableViaWebLink::~TwShareableViaWebLink() = default;

void TwShareableViaWebLink::exchangeWebLink(TwRecordExchange& ex) {
    TwRecord& record = ex.getRecord();
    TwRecordField field = record.findField("wl");
    if (ex.isLoading()) {
        m_webLink.reset();
        auto link = std::make_unique<TwRecord>(TwRecord::noStorage);
        if (field.isValid() && field.getRecord(*link))
            m_webLink = std::move(link);
        return;
    }
    if (!m_webLink) {
        if (field.isValid())
            field.setNull(TwRecordField::KEEP_FLAGS);
        return;
    }
    if (!field.isValid())
        field = record.getOrAddField("wl");
    field.setRecord(*m_webLink, TwRecordField::KEEP_FLAGS);
}
