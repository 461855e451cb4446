/*
 * Runs real child programs through the process wrapper and checks what comes back: arguments
 * passed literally, input, environment, working directory, exit status, the timeout and the error
 * for a missing program.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

namespace process = murmurline::core::process;

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  // printf reuses its format for every remaining argument, so each one comes out whole, ended by a
  // bar.
  auto out = process::run({.argv = {"printf", "%s|", "a b", "$(echo hi); rm -rf /"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->out, "a b|$(echo hi); rm -rf /|");
}

TEST(Process, EnvironmentWorkingDirectoryStdinAndStatus) {
  auto out = process::run({.argv = {"sh", "-c", "cat; echo \"$FOO\"; pwd; exit 3"},
                           .extra_env = {{"FOO", "bar"}},
                           .cwd = std::filesystem::path("/")},
                          std::nullopt, "input\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 3);
  EXPECT_EQ(out->out, "input\nbar\n/\n");
}

TEST(Process, TimeoutKillsTheChild) {
  auto out = process::run({.argv = {"sleep", "10"}}, std::chrono::milliseconds(100));
  ASSERT_TRUE(out);
  // Running out of time is still a result, not an error.
  EXPECT_TRUE(out->timed_out);
}

TEST(Process, MissingProgramIsAnError) {
  auto c = process::spawn({.argv = {"no-such-program-murmur"}});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("not found"), std::string::npos);
}
