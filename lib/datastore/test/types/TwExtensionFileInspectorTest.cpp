// The media type of a file name's extension, asked through the file-inspector interface.
#include <gtest/gtest.h>

#include "TwExtensionFileInspector.h"
#include "TwFileInspector.h"

namespace {

TEST(ExtensionFileInspector, MediaTypesOfFileNames) {
    struct Case {
        const char16_t* path;
        const char* type;
        const char* subtype;
    } cases[] = {
        {u"Photo.JPG", "image", "jpeg"},
        {u"notes.TxT", "text", "plain"},
        {u"movie.mpe", "video", "mpeg"},
        {u"movie.mpeg", "video", "mpeg"},
        {u"song.m4a", "audio", "mp4"},
        {u"clip.mp4", "video", "mp4"},
        {u"/a/b/page.HTML", "text", "html"},
        {u"archive.tar.gz", "application", "octet-stream"},  // only the last extension counts
        {u"Makefile", "application", "octet-stream"},
        {u"folder.old/readme", "application", "octet-stream"},  // the dot belongs to a folder
        {u"x.", "application", "octet-stream"},
    };
    TwFileInspector& inspector = TwExtensionFileInspector::instance();
    for (const Case& c : cases) {
        const TwMediaType type = inspector.inspect(TwPath(c.path, u'/'));
        EXPECT_EQ(type.getType(), c.type) << toUtf8(c.path);
        EXPECT_EQ(type.getSubtype(), c.subtype) << toUtf8(c.path);
    }
}

}  // namespace
