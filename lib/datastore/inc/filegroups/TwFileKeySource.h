#pragma once
#include <cstdint>

class TwDsId;

// The source of the parts of new file keys (the file key manager implements it): true with the
// volume id and a counter of that volume for a new version of the group at dsid.
class TwFileKeySource {
public:
    virtual ~TwFileKeySource();
    virtual bool generateKeyArgs(const TwDsId& dsid, int32_t& volumeId, uint64_t& counter) = 0;

    // The process's source, made on first use by the installed maker (the file key manager
    // installs its own when the program loads); null without a maker.
    static TwFileKeySource* installed();
    static void install(TwFileKeySource* (*maker)());
};
