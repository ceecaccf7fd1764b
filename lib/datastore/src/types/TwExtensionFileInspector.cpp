#include "TwExtensionFileInspector.h"

#include "TwString.h"

namespace {

struct ExtensionRow {
    const char16_t* extension;
    const TwMediaType* type;
};

// Rows refer to the well-known values; the table copies none.
const ExtensionRow kExtensions[] = {
    {u".3gp", &TwMediaTypes::VIDEO_3GPP},        {u".avi", &TwMediaTypes::VIDEO_AVI},
    {u".css", &TwMediaTypes::TEXT_CSS},          {u".flv", &TwMediaTypes::VIDEO_X_FLV},
    {u".gif", &TwMediaTypes::IMAGE_GIF},         {u".html", &TwMediaTypes::TEXT_HTML},
    {u".jpeg", &TwMediaTypes::IMAGE_JPEG},       {u".jpg", &TwMediaTypes::IMAGE_JPEG},
    {u".js", &TwMediaTypes::APPLICATION_JAVASCRIPT}, {u".m4a", &TwMediaTypes::AUDIO_MP4},
    {u".mkv", &TwMediaTypes::VIDEO_X_MATROSKA},  {u".mov", &TwMediaTypes::VIDEO_QUICKTIME},
    {u".mp3", &TwMediaTypes::AUDIO_MPEG},        {u".mp4", &TwMediaTypes::VIDEO_MP4},
    {u".mpe", &TwMediaTypes::VIDEO_MPEG},        {u".mpeg", &TwMediaTypes::VIDEO_MPEG},
    {u".mpg", &TwMediaTypes::VIDEO_MPEG},        {u".png", &TwMediaTypes::IMAGE_PNG},
    {u".tiff", &TwMediaTypes::IMAGE_TIFF},       {u".txt", &TwMediaTypes::TEXT_PLAIN},
    {u".xml", &TwMediaTypes::TEXT_XML},          {u".wav", &TwMediaTypes::AUDIO_X_WAV},
    {u".wma", &TwMediaTypes::AUDIO_X_MS_WMA},    {u".wmv", &TwMediaTypes::VIDEO_X_MS_WMV},
};

char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool equalsIgnoringCase(const TwString& a, const char16_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return i == a.size() && !b[i];
}

}  // namespace

TwFileInspector::~TwFileInspector() = default;

TwExtensionFileInspector::~TwExtensionFileInspector() = default;

TwExtensionFileInspector& TwExtensionFileInspector::instance() {
    static TwExtensionFileInspector inspector;
    return inspector;
}

TwMediaType TwExtensionFileInspector::inspect(const TwPath& path) { return mediaTypeOf(path); }

const TwMediaType& TwExtensionFileInspector::mediaTypeOf(const TwPath& path) {
    const TwString extension(path.getExtension());
    if (!extension.empty())
        for (const ExtensionRow& row : kExtensions)
            if (equalsIgnoringCase(extension, row.extension))
                return *row.type;
    return TwMediaTypes::APPLICATION_OCTET_STREAM;
}
