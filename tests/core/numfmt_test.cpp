/*
 * Checks three text forms of a double: JSON keeps a ".0" or an exponent, the plain form writes all
 * digits out, and YAML follows JSON except for its own words for NaN and the infinities.
 */
#include "core/numfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nf = murmurline::core::numfmt;

TEST(FloatText, JsonPlainAndYamlLayouts) {
  struct Case {
    double v;
    const char* json;
    // Null skips the plain form, used for the two extreme values.
    const char* plain;
  };
  // The rows mark where JSON changes to an exponent: 1e15 is written out but 1e16 is not, and 1e-5
  // is but 1e-6 is not.
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {0.5, "0.5", "0.5"},
      {1.25, "1.25", "1.25"},
      {2.0, "2.0", "2"},
      {-3.5, "-3.5", "-3.5"},
      {0.1, "0.1", "0.1"},
      {1e16, "1e16", "10000000000000000"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1.5e17, "1.5e17", "150000000000000000"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001"},
      {1e-7, "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {1e21, "1e21", "1000000000000000000000"},
      {123456.789, "123456.789", "123456.789"},
      {0.0, "0.0", "0"},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nf::json_f64(c.v), c.json) << c.v;
    if (c.plain) {
      EXPECT_EQ(nf::plain_f64(c.v), c.plain) << c.v;
    }
    EXPECT_EQ(nf::yaml_f64(c.v), c.json);
  }
  EXPECT_EQ(nf::yaml_f64(std::nan("")), ".nan");
  EXPECT_EQ(nf::yaml_f64(std::numeric_limits<double>::infinity()), ".inf");
  EXPECT_EQ(nf::yaml_f64(-std::numeric_limits<double>::infinity()), "-.inf");
}
