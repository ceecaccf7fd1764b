// The file saver's writer thread: a large range handed over piece by piece on this thread while
// the writer stores the full blocks and the hash pool hashes them.
#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "TwBuf.h"
#include "TwFileChannelHelper.h"
#include "TwFileChannelTestSupport.h"

using namespace filechanneltest;

namespace {

// A large download range fed piece by piece as a connection delivers it: its full blocks are
// stored by the saver's writer thread. Stored whole, every byte lands in order; on a device that
// refuses every write, the range fails with an I/O error instead of passing for stored.
TEST(FileSaverThreadSafety, ALargeRangeIsStoredInOrderOrFailsOnAWriteError) {
    ScratchDir dir;
    dir.mkdirs("store");
    twtest::LocalStorageScope storage{dir.tw("store")};
    const std::string content = randomBytes((size_t(9) << 20) + 777, 5);
    const struct {
        TwString key;
        const char* outcome;  // the listener's line; empty: none
    } cases[] = {{u"file://" + dir.tw("store/tw/5/g.!1_5"), ""}, {u"file:///dev/full", "download failed /tw/5/g:!1_5 4"}};
    int32_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.key));
        RecordingListener listener;
        TwFileChannel channel(true);
        channel.setTransferListener(&listener);
        auto group = std::make_unique<TwFileGroup>();
        group->setPath(TwDsId(u"/tw/5/g"));
        TwFileInfo info(u"Cache None");
        info.setTotalSize(static_cast<int64_t>(content.size()));
        info.setStorageKey(c.key);
        group->addGlobalFile(u"!1_5", info);
        auto* receiver = new TwDownloadReceiver(&channel, std::move(group), u"!1_5", 0,
                                                static_cast<int64_t>(content.size()));
        receiver->setMsgId(++id);
        channel.registerResponseHandler(receiver);
        TwFileChanStatus ok(0, u"");
        TwMessage reply(channel.getChannelId(), ok, u"GetFile", 1, id, 0, u"");
        TwBufChain chain(false, 65536);
        TwBufCursor writer(chain);
        TwBufCursor reader(chain);
        const size_t piece = 32768 - 5;  // pieces that never line up with a block
        for (size_t at = 0; at < content.size() && channel.getResponseHandlerCount() > 0; at += piece) {
            const size_t n = std::min(piece, content.size() - at);
            writer.write(content.data() + at, n);
            receiver->recvFileChunk(&reply, nullptr, reader, static_cast<int64_t>(at), static_cast<int64_t>(n));
        }
        EXPECT_EQ(channel.getResponseHandlerCount(), 0u) << "the range ended";
        if (*c.outcome) {
            ASSERT_TRUE(listener.waitFor(1));
            EXPECT_EQ(listener.snapshot().back(), c.outcome);
        } else {
            EXPECT_EQ(readFile(dir.native("store/tw/5/g.!1_5")), content);
        }
    }
}

}  // namespace
