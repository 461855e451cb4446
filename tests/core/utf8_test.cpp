#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace {
using murmurline::core::lossy_utf8;
using murmurline::core::valid_utf8;

TEST(Utf8, StrictCheckAndLossyRepair) {
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", true, "caf\xC3\xA9 \xF0\x9F\x8E\xA4"},
      {"a\xFFz", false, "a" + bad + "z"},
      {"\xC0\xAF", false, bad + bad},                      // overlong '/'
      {"\xED\xA0\x80", false, bad + bad + bad},            // surrogate
      {"\xF4\x90\x80\x80", false, bad + bad + bad + bad},  // above U+10FFFF
      {"end\xE2\x82", false, "end" + bad + bad},           // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}

}  // namespace
