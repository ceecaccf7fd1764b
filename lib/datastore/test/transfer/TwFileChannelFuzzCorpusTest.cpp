// Replays every committed input of the file_channel fuzz target through its entry function.
#include <gtest/gtest.h>

#include "TwFileChannelFuzz.h"
#include "TwFuzzCorpusReplay.h"
#include "TwTestSupport.h"

namespace {

TEST(TwDatastoreFuzzCorpus, FileChannel) {
    twtest::MessageCapture quiet("datastore.file.channel", TW_LEVEL_NONE);
    twtest::replayFuzzCorpus("file_channel", twFuzzFileChannel, 7);
}

}  // namespace
