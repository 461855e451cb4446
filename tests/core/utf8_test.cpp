#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace {
using murmurline::core::lossy_utf8;
using murmurline::core::valid_utf8;

// One U+FFFD for each maximal subpart of an ill-formed sequence; utf8_next passes over the
// same parts, so decoding and encoding again gives the lossy text.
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
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},  // U+FFFD itself
      {"a\xFFz", false, "a" + bad + "z"},
      {"\x80\xBFx", false, bad + bad + "x"},                  // lone continuation bytes
      {"\xC0\xAF", false, bad + bad},                         // overlong '/'
      {"\xE0\x80\xAF", false, bad + bad + bad},               // overlong, three bytes
      {"\xED\xA0\x80", false, bad + bad + bad},               // surrogate
      {"\xF4\x90\x80\x80", false, bad + bad + bad + bad},     // above U+10FFFF
      {"\xF5\x80", false, bad + bad},                         // no lead byte past F4
      {"end\xE2\x82", false, "end" + bad},                    // cut short: one subpart
      {"\xF0\x9F\x8E!", false, bad + "!"},                    // cut short before ASCII
      {"\xE2\x82\xE2\x82\xAC", false, bad + "\xE2\x82\xAC"},  // cut short before a valid one
      {"\xC3(", false, bad + "("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    std::string again;
    for (std::size_t pos = 0; pos < c.in.size();)
      murmur::base::append_utf8(again, murmur::base::utf8_next(c.in, pos));
    EXPECT_EQ(again, c.lossy) << c.in;
  }
}

}  // namespace
