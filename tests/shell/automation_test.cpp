// The WebDriver gate: remote control needs the driver's argument and the environment switch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "murmur_shell/shell.hpp"
#include "support/testing.hpp"

namespace {

// The argument has to match --automation exactly and may stand at any position after the program
// name; the switch has to be exactly 1.
TEST(Automation, NeedsTheArgumentAndTheSwitchTogether) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> env;
    bool driven;
  };
  // In env, nullopt means the variable is not set and an empty string means it is set without a
  // value; both refuse. The last row has an empty argv, so the check must cope without even a
  // program name.
  const Case cases[] = {
      {{"murmurline", "--automation"}, "1", true},
      {{"murmurline", "murmurline://auth?x=1", "--automation"}, "1", true},
      {{"murmurline", "--automation"}, std::nullopt, false},
      {{"murmurline", "--automation"}, "0", false},
      {{"murmurline", "--automation"}, "yes", false},
      {{"murmurline", "--automation"}, "", false},
      {{"murmurline"}, "1", false},
      {{"murmurline", "--automation=1"}, "1", false},
      {{"--automation"}, "1", false},  // the program's own name is not an argument
      {{}, "1", false},
  };
  for (const auto& c : cases) {
    murmurline::testing::EnvGuard env("MURMUR_TEST_AUTOMATION_SWITCH", c.env);
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    EXPECT_EQ(murmur::shell::automation_requested(c.argv, "MURMUR_TEST_AUTOMATION_SWITCH"),
              c.driven)
        << shown << "env=" << c.env.value_or("(unset)");
  }
}

}  // namespace
