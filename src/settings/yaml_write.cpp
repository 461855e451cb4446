// Writing settings.yaml's strings: the plain, single-quoted, double-quoted or literal-block
// form, whichever reads back as the same text.
#include <fmt/format.h>

#include "murmur_base/utf8.hpp"
#include "settings/yaml_text.hpp"

namespace murmurline::settings::yaml {

// ---- writing -----------------------------------------------------------------------------

namespace {

using murmur::base::utf8_next;

// The YAML 1.1 booleans: other readers take them for true and false, so they are quoted.
bool yes_no_word(std::string_view s) {
  // The comparison is exact, so a mixed spelling such as "yEs" is not caught here.
  static constexpr std::string_view kWords[] = {"y",  "Y",  "n",  "N",  "yes", "Yes", "YES", "no",
                                                "No", "NO", "on", "On", "ON",  "off", "Off", "OFF"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

// Characters that only the double-quoted form carries unchanged: controls (the line feed
// aside), DEL, C1 controls, the other YAML line breaks, the byte-order mark, non-characters.
bool needs_escape(char32_t c) {
  // Left to the callers, which test for line feeds themselves because a literal block can carry
  // them.
  if (c == '\n') return false;
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool any_escape(std::string_view s) {
  // utf8_next moves `i` past the character it decodes, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();)
    if (needs_escape(utf8_next(s, i))) return true;
  return false;
}

void append_double_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t cp = utf8_next(s, i);
    switch (cp) {
      case 0:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (needs_escape(cp)) {
          if (cp <= 0xFF)
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
          else
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
}

// A quote is doubled, so it's becomes 'it''s'. The text must hold no line feed, which a reader
// would fold.
void append_single_quoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// Texts a plain scalar would turn into something else: null, booleans, numbers, the
// YAML 1.1 yes/no words, and leading-zero digit strings.
bool must_quote(std::string_view s) {
  if (is_null_word(s) || bool_word(s) || yes_no_word(s)) return true;
  if (int_word(s) || float_word(s)) return true;
  return false;
}

bool plain_allowed(std::string_view s) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  static constexpr std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  // These three are indicators only when alone or before a blank: "-x" stays plain, "- x" and "-"
  // do not.
  if ((s.front() == '?' || s.front() == ':' || s.front() == '-') && (s.size() == 1 || s[1] == ' '))
    return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.back() == ':') return false;
  // A colon or hash matters only next to a blank here: "a:b" and "a#b" stay plain, while "a: b"
  // would read as a mapping and "a #b" would lose its end as a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
    return false;
  return true;
}

// Needs a non-empty text. The indentation indicator 2 counts from the parent node, so `indent`
// must be two more than the parent's indentation.
void append_literal(std::string& out, std::string_view s, int indent) {
  out += '|';
  // A reader takes the indentation from the first non-empty line, which misleads it when the text
  // itself starts with a blank or an empty line.
  if (s.front() == ' ' || s.front() == '\n') out += '2';
  // The sign tells the reader which final line feeds to keep: "a\nb" gets |-, "a\n" gets a bare |,
  // "a\n\n" gets |+ and "\n" gets |2+.
  if (s.back() != '\n')
    out += '-';
  else if (s.size() == 1 || s[s.size() - 2] == '\n')
    out += '+';
  out += '\n';
  bool line_start = true;
  for (char c : s) {
    if (c == '\n') {
      out += '\n';
      line_start = true;
      continue;
    }
    if (line_start) out.append(static_cast<std::size_t>(indent), ' ');
    line_start = false;
    out += c;
  }
  if (s.back() != '\n') out += '\n';
}

void append_inline(std::string& out, std::string_view s) {
  if (any_escape(s) || s.find('\n') != std::string_view::npos) {
    append_double_quoted(out, s);
  } else if (must_quote(s) || !plain_allowed(s)) {
    append_single_quoted(out, s);
  } else {
    out += s;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s, int indent) {
  if (s.find('\n') != std::string_view::npos) {
    // A line feed was found, so back() is defined. Blanks before a line end send the text to
    // double quotes.
    bool block_ok = !any_escape(s) && s.back() != ' ' && s.find(" \n") == std::string_view::npos;
    if (block_ok) {
      append_literal(out, s, indent);
      return;
    }
    append_double_quoted(out, s);
    out += '\n';
    return;
  }
  append_inline(out, s);
  out += '\n';
}

// Unlike append_string this adds no line feed, and a key that contains one is escaped onto a
// single line.
void append_key(std::string& out, std::string_view s) { append_inline(out, s); }

}  // namespace murmurline::settings::yaml
