#pragma once
// The database listener of one execution of a query on a local volume: passes every record the
// database delivers, with the execution's access context (a copy of the caller's token, the
// caller's and the bucket's public access list, the membership lookup), to the volume's result
// filter, and counts the records. Lives on the stack of the execution; the lists and the
// lookup belong to the execution.
#include <cstdint>
#include <memory>

#include "TwAuthToken.h"
#include "TwDatabaseListener.h"

class TwAcl;
class TwLocalVolume;
class TwMembershipLookup;

class TwLocalVolumeDbListener : public TwDatabaseListener {
public:
    TwLocalVolumeDbListener(TwLocalVolume& volume, const TwAuthToken& token, const TwAcl* userAcl,
                            const TwAcl* publicAcl, TwMembershipLookup& lookup)
        : m_volume(volume), m_token(token), m_userAcl(userAcl), m_publicAcl(publicAcl), m_lookup(lookup) {}

    void handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) override;
    // Records received, whatever the filter decided about them.
    int32_t getResultCount() const { return m_resultCount; }

private:
    TwLocalVolume& m_volume;
    TwAuthToken m_token;
    const TwAcl* m_userAcl;
    const TwAcl* m_publicAcl;
    TwMembershipLookup& m_lookup;
    int32_t m_resultCount = 0;
};
