#pragma once
// Text forms of 64-bit floats that peers and stored files rely on. All use the shortest digit
// string that reads back as the same double; they differ only in layout.
#include <string>

namespace murmurline::core::numfmt {

// Shortest round-trip digits: value = 0.<digits> x 10^point (digits has no leading or trailing
// zeros; zero gives "0" and point 1). The sign is not included.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
Decimal shortest(double finite);

// JSON/ryu layout: plain with at least one fractional digit when 1e-5 <= |x| < 1e16
// ("1.0", "0.5", "0.00001"), exponent form otherwise ("1e16", "1.5e-7"). Finite values only.
std::string json_f64(double finite);

// Plain positional layout, never an exponent and no ".0" on integral values ("1", "0.0000001",
// "1000000000000000000000"). Finite values only; zero of either sign is "0".
std::string plain_f64(double finite);

// YAML: json_f64 for finite values, ".nan", ".inf", "-.inf" otherwise.
std::string yaml_f64(double value);

}  // namespace murmurline::core::numfmt
