#include <gtest/gtest.h>

#include <algorithm>

#include "TwLog.h"

namespace {

// Categories that the framework's components fetch at start-up, before main.
const char* const kStartupCategories[] = {
    "framework.log_manager",   "framework.lifecycle",  "perf.framework.lifecycle", "framework.config_manager",
    "framework.file_parser",   "framework.os_version_checker", "framework.validation", "ConfigElement.Logger",
    "framework.app",           "perf.framework.app",   "framework.local_string",   "framework.local_string_provider",
    "framework.unit_test",
};

TEST(TwStartupStatics, CategoriesExistBeforeMain) {
    // Listed without asking for them by name, which would create them.
    std::vector<std::string> existing;
    for (TwLogCategory* c : TwLogManager::instance().categories())
        existing.push_back(c->getName());
    for (const char* name : kStartupCategories)
        EXPECT_NE(std::find(existing.begin(), existing.end(), name), existing.end()) << name;

    // Each hangs under its dotted parent, and a second fetch finds the same category.
    TwLogCategory* app = TwLogManager::instance().getCategory("perf.framework.app");
    ASSERT_NE(app->getParent(), nullptr);
    EXPECT_EQ(app->getParent()->getName(), "perf.framework");
    EXPECT_EQ(app->getParent()->getParent()->getName(), "perf");
    EXPECT_EQ(app->getParent()->getParent()->getParent(), TwLogManager::instance().getRoot());
    EXPECT_EQ(TwLogManager::instance().getCategory("perf.framework.app"), app);
}

}  // namespace
