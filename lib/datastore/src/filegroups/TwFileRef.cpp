#include "TwFileRef.h"

TwFileRef::TwFileRef(const TwDsId& groupPath, const TwString& versionKey, const TwString& storageKey)
    : m_groupPath(groupPath), m_versionKey(versionKey), m_storageKey(storageKey) {}

TwFileRef::~TwFileRef() = default;

TwFileRefListener::TwFileRefListener(TwCallbackTaskSource* session) : TwResponseListener(session, true) {}

TwFileRefListener::~TwFileRefListener() = default;

void TwFileRefListener::handleError(std::unique_ptr<TwString> /*error*/) {}

TwFileReferenceSource::~TwFileReferenceSource() = default;
