#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TwFileNotification.h"

namespace {

std::string text(const TwFileNotification& n) {
    std::ostringstream os;
    os << n;
    return os.str();
}

TEST(TwFileNotification, ValueAndTextForm) {
    const TwFileNotification moved(TwDsId(u"/tw/12/group/key2"), TwDsId(u"/tw/12/group/key1"), true);
    EXPECT_EQ(text(moved), "{dsid=/tw/12/group/key2 precedingDsid=/tw/12/group/key1}");
    EXPECT_TRUE(moved.getFlag());

    const TwFileNotification first(TwDsId(u"/tw/12/group/key1"), TwDsId(), false);
    EXPECT_EQ(text(first), "{dsid=/tw/12/group/key1 precedingDsid=}");
    EXPECT_FALSE(first.getFlag());

    // A copy is a value of its own.
    TwFileNotification copy = moved;
    copy = first;
    EXPECT_EQ(copy.getDsId(), first.getDsId());
    EXPECT_EQ(moved.getPrecedingDsId().getText(), u"/tw/12/group/key1");
}

class Recorder : public TwFileNotificationListener {
public:
    void notify(const TwFileNotification& n) override { calls.push_back("notify " + text(n)); }
    std::vector<std::string> calls;
};

TEST(TwFileNotificationListener, DefaultsDoNothingAndOverridesReceiveTheCall) {
    const TwFileNotification n(TwDsId(u"/tw/1/a"), TwDsId(), false);
    TwFileNotificationListener quiet;
    quiet.notify(n);
    quiet.removed(n);

    Recorder recorder;
    TwFileNotificationListener& asListener = recorder;
    asListener.notify(n);
    asListener.removed(n);  // not overridden: nothing
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"notify {dsid=/tw/1/a precedingDsid=}"}));
}

}  // namespace
