/*
 * Formats doubles in three layouts built on one digit extraction. shortest() yields the digits and
 * the position of the decimal point, and the formatters only place the point, padding zeros or
 * exponent. yaml_f64 deals with the non-finite values itself before using json_f64.
 */
#include "core/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace murmurline::core::numfmt {

// 1500 is printed as "1.5e+03", which gives digits "15" and point 4, meaning 0.15 x 10^4.
Decimal shortest(double v) {
  Decimal d;
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits = "0";
    d.point = 1;
    return d;
  }
  char buf[64];
  // Scientific without a precision gives the shortest round-trip digits: d.ddde±XX.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // atoi accepts the leading plus sign, and the temporary string supplies the terminator a view
  // lacks.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

std::string json_f64(double v) {
  Decimal d = shortest(v);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  // Negative zero keeps its sign here ("-0.0"), unlike in plain_f64.
  if (d.digits == "0") return out + "0.0";
  // 1500: n = 2, kk = 4, so two zeros are added: "1500.0".
  if (kk >= n && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has kk = -3: three zeros, then "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string plain_f64(double v) {
  Decimal d = shortest(v);
  if (d.digits == "0") return "0";
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  if (kk >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
  } else if (kk > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  }
  return out;
}

std::string yaml_f64(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return json_f64(v);
}

}  // namespace murmurline::core::numfmt
