#pragma once
// Small text helpers. Everything here is byte-wise ASCII: Unicode-aware forms live with
// the formats that ask for them (the tokenizer, the settings file).
#include <string>
#include <string_view>
#include <system_error>

namespace murmur::base {

// Removes leading and trailing ASCII white space (" \t\n\v\f\r", C's isspace).
std::string_view trim_ascii(std::string_view s);

// 'A'..'Z' lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Equal once 'A'..'Z' are lowered on both sides.
bool ascii_iequals(std::string_view a, std::string_view b);

// "<description> (os error N)", the text of every operating-system failure we report.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// A string in the debug form: quoted, with \" \\ \n \r \t \0 escaped and the other control
// bytes (and DEL) written as \u{..}.
std::string debug_quote(std::string_view s);
// A JSON string appended to `out`: \" \\ \b \t \n \f \r, the other control bytes as \u00xx,
// everything else as its bytes.
void append_json_string(std::string& out, std::string_view s);

}  // namespace murmur::base
