#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TwPlatformFile.h"

namespace {

TEST(TwPlatformFile, ListsEveryEntryAsItsBytes) {
    char tmpl[] = "/tmp/twplat.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string odd = "\xff-name";
    std::ofstream(dir + "/" + odd) << "x";
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);

    std::vector<std::string> names{"kept"};
    EXPECT_EQ(TwPlatform::listDirectory(dir, names), 0);
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", ".", "..", "sub", odd}));

    names.clear();
    EXPECT_EQ(TwPlatform::listDirectory(dir + "/missing", names), ENOENT);
    EXPECT_EQ(TwPlatform::listDirectory(dir + "/" + odd, names), ENOTDIR);
    EXPECT_TRUE(names.empty());

    // A dangling link is something that a move without replace must not overwrite.
    ASSERT_EQ(::symlink("nowhere", (dir + "/link").c_str()), 0);
    EXPECT_EQ(TwPlatform::movePath(dir + "/" + odd, dir + "/link", false), EEXIST);
    TwPlatform::FileStatus st;
    EXPECT_EQ(TwPlatform::fileStatus(dir + "/link", st, false), 0);
    EXPECT_EQ(st.type, TwPlatform::FileStatus::SYMLINK);
    EXPECT_EQ(TwPlatform::fileStatus(dir + "/link", st, true), ENOENT);
    EXPECT_EQ(st.type, TwPlatform::FileStatus::NONE);

    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
