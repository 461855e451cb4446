/*
 * Checks how folders are found: an absolute XDG value wins, otherwise the path is built below the
 * home folder, which comes from the password database when HOME is empty.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/testing.hpp"

namespace paths = murmurline::core::paths;
using murmurline::testing::EnvGuard;

TEST(Paths, XdgRules) {
  struct Case {
    std::optional<std::string> xdg;
    std::string expected;
  } cases[] = {
      {"/x/conf", "/x/conf"},
      {"relative/conf", "/home/u/.config"},  // relative values are ignored
      {"", "/home/u/.config"},
      {std::nullopt, "/home/u/.config"},
  };
  EnvGuard home("HOME", "/home/u");
  for (auto& c : cases) {
    EnvGuard x("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(paths::config_dir()->string(), c.expected) << c.xdg.value_or("<unset>");
  }
}

TEST(Paths, EmptyHomeFallsBackToPasswordDatabase) {
  EnvGuard home("HOME", "");
  // Unset so that the log folder has to be built from the home folder; a value from the machine
  // would hide the fallback.
  EnvGuard x("XDG_DATA_HOME", std::nullopt);
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(paths::home_dir()->string(), pw->pw_dir);
  EXPECT_EQ(paths::app_log_dir()->string(),
            std::string(pw->pw_dir) + "/.local/share/com.brightfold.murmurline/logs");
}
