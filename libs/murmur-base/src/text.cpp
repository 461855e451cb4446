/*
 * Byte-wise helpers for trimming, ASCII case, system error texts and quoting. The two quoting
 * functions are thin fronts to one loop, which a form flag steers where JSON and debug output
 * differ. Bytes from 0x80 up pass through unchanged, so UTF-8 text keeps its encoding.
 */
#include "murmur_base/text.hpp"

#include <fmt/format.h>

#include <cstring>

namespace murmur::base {

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  // Text of white space alone ends here, so the substr below has at least one byte to keep. The
  // result is a view into the caller's buffer.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Compares byte by byte without building lowered copies; the size check above keeps b[i] in
  // range.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

namespace {
// The one quoting loop of both forms: they share the quote, the backslash and \n \r \t, and
// differ in the other control bytes.
enum class QuoteForm { Json, Debug };

// Appends to `out` and leaves what it already holds, so a caller can build a larger document in
// one string.
void append_quoted(std::string& out, std::string_view s, QuoteForm form) {
  const bool json = form == QuoteForm::Json;
  out += '"';
  for (char ch : s) {
    // Unsigned, because a negative char would pass the c < 0x20 test and UTF-8 bytes would be
    // escaped as control bytes.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (json && c == '\b') {
          out += "\\b";
        } else if (json && c == '\f') {
          out += "\\f";
        } else if (!json && c == 0) {
          out += "\\0";
        } else if (c < 0x20 || (!json && c == 0x7f)) {
          out += json ? fmt::format("\\u{:04x}", c) : fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
}
}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  append_quoted(out, s, QuoteForm::Debug);
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  append_quoted(out, s, QuoteForm::Json);
}

}  // namespace murmur::base
