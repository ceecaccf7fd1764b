#pragma once
// The saved transfer rates of one direction: "v", the current rate of each size bracket in
// bytes per second, in bracket order (a list of int64, flag 128, required). A client-local
// record (flags 12), kept at the upload or download transfer-rates id of the user's bucket.
#include <cstdint>
#include <vector>

#include "TwDatastoreObject.h"

class TwTransferRates : public TwDatastoreObject {
public:
    TwTransferRates();
    ~TwTransferRates() override;

    // The base fields, then "v".
    void exchange(TwRecordExchange& ex) override;

    const std::vector<int64_t>& getRates() const { return m_rates; }
    void setRates(const std::vector<int64_t>& rates) { m_rates = rates; }

private:
    std::vector<int64_t> m_rates;
};
