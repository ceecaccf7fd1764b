#pragma once
// A media type: a main type and a subtype as narrow texts ("image"/"jpeg"), stored unchanged
// (neither lower-cased nor checked). Stored fields, both required, flag 128: "type", "subtype".
//
// TwMediaTypes holds the well-known values, built once at program load;
// "application"/"octet-stream" is the fallback for anything not recognised.
#include <string>

#include "TwObject.h"

class TwMediaType : public TwObject {
public:
    TwMediaType() = default;
    TwMediaType(const std::string& type, const std::string& subtype) : m_type(type), m_subtype(subtype) {}
    TwMediaType(const TwMediaType&) = default;
    TwMediaType& operator=(const TwMediaType& other);
    ~TwMediaType() override;

    std::string getType() const { return m_type; }
    std::string getSubtype() const { return m_subtype; }

    // Both texts equal byte for byte (case-sensitive).
    bool operator==(const TwMediaType& other) const { return m_type == other.m_type && m_subtype == other.m_subtype; }
    bool operator!=(const TwMediaType& other) const { return !(*this == other); }

    void exchange(TwRecordExchange& ex) override;

private:
    std::string m_type;
    std::string m_subtype;
};

// The well-known media types.
namespace TwMediaTypes {
extern const TwMediaType APPLICATION_OCTET_STREAM;
extern const TwMediaType APPLICATION_JAVASCRIPT;
extern const TwMediaType AUDIO_MPEG;
extern const TwMediaType AUDIO_X_MS_WMA;
extern const TwMediaType AUDIO_VND_RN_REALAUDIO;
extern const TwMediaType AUDIO_X_WAV;
extern const TwMediaType AUDIO_MP4;
extern const TwMediaType IMAGE_JPEG;
extern const TwMediaType IMAGE_GIF;
extern const TwMediaType IMAGE_PNG;
extern const TwMediaType IMAGE_TIFF;
extern const TwMediaType TEXT_CSS;
extern const TwMediaType TEXT_HTML;
extern const TwMediaType TEXT_PLAIN;
extern const TwMediaType TEXT_XML;
extern const TwMediaType VIDEO_AVI;
extern const TwMediaType VIDEO_MPEG;
extern const TwMediaType VIDEO_MP4;
extern const TwMediaType VIDEO_QUICKTIME;
extern const TwMediaType VIDEO_X_MS_WMV;
extern const TwMediaType VIDEO_X_FLV;
extern const TwMediaType VIDEO_X_MATROSKA;
extern const TwMediaType VIDEO_3GPP;
}  // namespace TwMediaTypes
