#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TwPlatformDiskSpace.h"

namespace {

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/twplat.XXXXXX";
        if (::mkdtemp(tmpl))
            path = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    void write(const std::string& rel, size_t size) const {
        std::filesystem::create_directories(std::filesystem::path(path + "/" + rel).parent_path());
        std::ofstream(path + "/" + rel, std::ios::binary) << std::string(size, 'x');
    }
    std::string path;
};

TEST(TwPlatformDiskSpace, FreeSpaceOfTheDriveAndItsSeam) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    EXPECT_GT(TwPlatform::getFreeDiskSpace(dir.path), 0);
    EXPECT_EQ(0, TwPlatform::getFreeDiskSpace(dir.path + "/missing/deeper"));
    TwPlatform::setFreeDiskSpaceSource([](const std::string& p) { return static_cast<int64_t>(p.size()); });
    EXPECT_EQ(3, TwPlatform::getFreeDiskSpace("abc"));
    TwPlatform::setFreeDiskSpaceSource(nullptr);
    EXPECT_GT(TwPlatform::getFreeDiskSpace(dir.path), 0);
}

TEST(TwPlatformDiskSpace, DirectorySizeCountsFilesBelowAndFollowsNoLink) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    EXPECT_EQ(0, TwPlatform::getDirectorySize(dir.path));
    dir.write("a", 10);
    dir.write("sub/b", 20);
    dir.write("sub/deeper/c", 30);
    TempDir outside;
    outside.write("big", 5000);
    ASSERT_EQ(0, ::symlink(outside.path.c_str(), (dir.path + "/link").c_str()));
    ASSERT_EQ(0, ::symlink((outside.path + "/big").c_str(), (dir.path + "/sub/filelink").c_str()));
    EXPECT_EQ(60, TwPlatform::getDirectorySize(dir.path));
    EXPECT_EQ(-3, TwPlatform::getDirectorySize(""));
    EXPECT_EQ(-4, TwPlatform::getDirectorySize(dir.path + "/missing"));
    if (::geteuid() != 0) {
        ASSERT_EQ(0, ::chmod((dir.path + "/sub").c_str(), 0));
        EXPECT_EQ(-4, TwPlatform::getDirectorySize(dir.path));
        ::chmod((dir.path + "/sub").c_str(), 0755);
    }
}

}  // namespace
