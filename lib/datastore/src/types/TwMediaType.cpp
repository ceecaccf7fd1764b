#include "TwMediaType.h"

#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwMediaType> s_factory(typeid(TwMediaType), u"TwMediaType", u"TwObject");
}

namespace TwMediaTypes {
const TwMediaType APPLICATION_OCTET_STREAM("application", "octet-stream");
const TwMediaType APPLICATION_JAVASCRIPT("application", "javascript");
const TwMediaType AUDIO_MPEG("audio", "mpeg");
const TwMediaType AUDIO_X_MS_WMA("audio", "x-ms-wma");
const TwMediaType AUDIO_VND_RN_REALAUDIO("audio", "vnd.rn-realaudio");
const TwMediaType AUDIO_X_WAV("audio", "x-wav");
const TwMediaType AUDIO_MP4("audio", "mp4");
const TwMediaType IMAGE_JPEG("image", "jpeg");
const TwMediaType IMAGE_GIF("image", "gif");
const TwMediaType IMAGE_PNG("image", "png");
const TwMediaType IMAGE_TIFF("image", "tiff");
const TwMediaType TEXT_CSS("text", "css");
const TwMediaType TEXT_HTML("text", "html");
const TwMediaType TEXT_PLAIN("text", "plain");
const TwMediaType TEXT_XML("text", "xml");
const TwMediaType VIDEO_AVI("video", "avi");
const TwMediaType VIDEO_MPEG("video", "mpeg");
const TwMediaType VIDEO_MP4("video", "mp4");
const TwMediaType VIDEO_QUICKTIME("video", "quicktime");
const TwMediaType VIDEO_X_MS_WMV("video", "x-ms-wmv");
const TwMediaType VIDEO_X_FLV("video", "x-flv");
const TwMediaType VIDEO_X_MATROSKA("video", "x-matroska");
const TwMediaType VIDEO_3GPP("video", "3gpp");
}  // namespace TwMediaTypes

TwMediaType& TwMediaType::operator=(const TwMediaType& other) {
    if (this != &other) {
        m_type = other.m_type;
        m_subtype = other.m_subtype;
    }
    return *this;
}

TwMediaType::~TwMediaType() = default;

void TwMediaType::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("type", m_type, TwRecordField::KEEP_FLAGS);
    ex.exchange("subtype", m_subtype, TwRecordField::KEEP_FLAGS);
}
