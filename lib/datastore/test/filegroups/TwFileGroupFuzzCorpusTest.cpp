// Replays every committed input of the file_group fuzz target through its entry function.
#include <gtest/gtest.h>

#include "TwFileGroupFuzz.h"
#include "TwFuzzCorpusReplay.h"
#include "TwTestSupport.h"

namespace {

TEST(TwDatastoreFuzzCorpus, FileGroup) {
    twtest::MessageCapture quiet("datastore.file.group", TW_LEVEL_NONE);
    // Records cut anywhere are hostile too.
    twtest::replayFuzzCorpus("file_group", twFuzzFileGroup, 97);
}

}  // namespace
