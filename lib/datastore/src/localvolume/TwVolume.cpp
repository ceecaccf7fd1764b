#include "TwVolume.h"

TwVolume::~TwVolume() = default;

void TwVolume::close() { m_bOpen = false; }

void TwVolume::removeDsResponseListener(TwDatastoreResponseListener*) {}

int TwVolume::saveRecords(const TwAuthToken&, int32_t, std::vector<TwRecord*>, size_t, size_t, uint32_t,
                          SaveFailures&, TwString& errorText) {
    errorText = u"Not implemented";
    return 3;
}
