/*
 * Writes strings as YAML scalars and parses YAML text into a tree of nodes. On the way out,
 * append_string() and append_key() pick a quoting style, asking the null, boolean and number tests
 * first so that a string such as "true" is quoted and comes back as a string. On the way in,
 * parse() feeds libyaml's events through a stack of open collections and hangs each finished node
 * on its parent; scalars keep their text and whether they were plain, and are not converted.
 * Nothing is kept between calls.
 */
#include "settings/yaml_text.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace murmurline::settings::yaml {

// ---- classification ----------------------------------------------------------------------

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

namespace {

// bool_word() does not know these, but YAML 1.1 readers take them as booleans. Only must_quote()
// asks, so they affect writing and not reading.
bool yes_no_word(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "n",   "N",   "yes", "Yes", "YES", "no",  "No",
                                                "NO", "on", "On",  "ON",  "off", "Off", "OFF"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool bin(char c) { return c == '0' || c == '1'; }

}  // namespace

// "0b101" gives 5 and "007" gives 7, so must_quote() catches texts whose leading zeros would be
// lost in a number.
std::optional<Int> int_word(std::string_view s) {
  Int r;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    r.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
    // Checking each digit first means from_chars consumes the whole rest; without it "0x1G" would
    // read as 1.
    if (!all_of(s, base == 16 ? hex : base == 8 ? oct : bin)) return std::nullopt;
  } else if (!all_of(s, dec)) {
    return std::nullopt;
  }
  auto res = std::from_chars(s.data(), s.data() + s.size(), r.magnitude, base);
  if (res.ec == std::errc::result_out_of_range) r.overflow = true;
  return r;
}

std::optional<double> float_word(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (auto i = int_word(s)) {
    if (i->overflow) return std::nullopt;
    double m = static_cast<double>(i->magnitude);
    return i->negative ? -m : m;
  }
  // [0-9]+(\.[0-9]*)? | \.[0-9]+ , then ([eE][-+]?[0-9]+)?
  std::size_t k = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (k < body.size() && dec(body[k])) ++k, ++int_digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && dec(body[k])) ++k, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < body.size() && dec(body[k])) ++k, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (k != body.size()) return std::nullopt;
  std::string digits(body);
  if (digits.back() == '.') digits.pop_back();
  if (digits.front() == '.') digits.insert(digits.begin(), '0');
  double v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars leaves v untouched when the result is out of range, so strtod supplies the limit,
  // such as infinity for "1e999".
  if (res.ec == std::errc::result_out_of_range) v = std::strtod(digits.c_str(), nullptr);
  return negative ? -v : v;
}

// ---- writing -----------------------------------------------------------------------------

namespace {

// Decodes one scalar (valid UTF-8 assumed).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and the first bits, and each further byte adds six: E2 80 A8
  // starts as 2, becomes 0x80, then 0x2028. A sequence cut off by the end is shortened, so the
  // result is at least 1 and never leads past s.
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Characters that only the double-quoted form carries unchanged: controls (the line feed
// aside), DEL, C1 controls, the other YAML line breaks, the byte-order mark, non-characters.
bool needs_escape(char32_t c) {
  // Left out because the callers deal with the line feed themselves; append_double_quoted() has
  // its own case for it.
  if (c == '\n') return false;
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF;
}

bool any_escape(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += decode(s, i, cp);
    if (needs_escape(cp)) return true;
  }
  return false;
}

void append_double_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decode(s, i, cp);
    switch (cp) {
      case 0: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (needs_escape(cp)) {
          if (cp <= 0xFF) out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
          else out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void append_single_quoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    // Doubling is the only escape this style has: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// Texts a plain scalar would turn into something else: null, booleans, numbers, the
// YAML 1.1 yes/no words, and leading-zero digit strings.
bool must_quote(std::string_view s) {
  // Asks whether bool_word() has a value, not what it is, so "false" is quoted as well as "true".
  if (is_null_word(s) || bool_word(s) || yes_no_word(s)) return true;
  if (int_word(s) || float_word(s)) return true;
  return false;
}

bool plain_allowed(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  static constexpr std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  // These three are indicators only before a blank, so "-a" may stay plain while "- a" may not.
  if ((s.front() == '?' || s.front() == ':' || s.front() == '-') && (s.size() == 1 || s[1] == ' ')) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.back() == ':') return false;
  // "a: b" would read as a mapping and "a #b" would lose its tail to a comment; "a:b" and "a#b"
  // can stay plain.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return true;
}

// s must not be empty. Its ending chooses the header: "a\nb" gets |-, "a\n" gets a bare | and
// "a\n\n" gets |+, so a reader restores exactly the line feeds that were there.
void append_literal(std::string& out, std::string_view s, int indent) {
  out += '|';
  // A reader finds the indentation from the first line with text, which leading spaces or an empty
  // first line would mislead. The digit counts from the parent node's indentation, so the lines
  // must sit two columns deeper than that.
  if (s.front() == ' ' || s.front() == '\n') out += '2';
  if (s.back() != '\n') out += '-';
  else if (s.size() == 1 || s[s.size() - 2] == '\n') out += '+';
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
  // Tested first, because the other two styles have no escapes for control characters and would
  // fold a line feed into a space.
  if (any_escape(s) || s.find('\n') != std::string_view::npos) {
    append_double_quoted(out, s);
  } else if (must_quote(s) || !plain_allowed(s)) {
    append_single_quoted(out, s);
  } else {
    out += s;
  }
}

}  // namespace

// Multi-line text becomes a literal block unless a character needs escaping or a line ends in a
// space; then it goes on one line in double quotes. The literal block writes its own final line
// feed, hence the early return.
void append_string(std::string& out, std::string_view s, int indent) {
  if (s.find('\n') != std::string_view::npos) {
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

// Never a block: a key with a line feed is double-quoted and stays on one line. The colon is left
// to the caller.
void append_key(std::string& out, std::string_view s) { append_inline(out, s); }

// ---- reading -----------------------------------------------------------------------------

namespace {

std::string mark_text(const yaml_mark_t& m) { return fmt::format("line {} column {}", m.line + 1, m.column + 1); }

std::string parser_error(const yaml_parser_t& p) {
  std::string msg = p.problem ? p.problem : "unknown YAML error";
  if (p.problem_mark.line != 0 || p.problem_mark.column != 0) {
    msg += " at " + mark_text(p.problem_mark);
  } else if (p.problem_offset != 0) {
    msg += fmt::format(" at position {}", p.problem_offset);
  }
  if (p.context) {
    msg += ", ";
    msg += p.context;
    bool same = p.context_mark.index == p.problem_mark.index;
    if ((p.context_mark.line != 0 || p.context_mark.column != 0) && !same) msg += " at " + mark_text(p.context_mark);
  }
  return msg;
}

Mark to_mark(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

// One open collection. pending_key holds a mapping's key until its value arrives, and is null when
// a key is expected next.
struct Frame {
  std::shared_ptr<Node> node;
  std::string anchor;
  std::shared_ptr<const Node> pending_key;
};

}  // namespace

std::expected<Document, std::string> parse(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::unexpected("YAML parser could not be initialised");
  struct ParserGuard {
    yaml_parser_t* p;
    ~ParserGuard() { yaml_parser_delete(p); }
  } guard{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

  Document doc;
  int documents = 0;
  std::vector<Frame> stack;
  std::map<std::string, std::shared_ptr<const Node>> anchors;

  // For "{a: 1}" the first call parks "a" in pending_key and the second joins it with "1" and
  // clears it, so keys and values alternate. Pairs are appended in file order without looking for
  // duplicate keys.
  auto attach = [&](std::shared_ptr<const Node> node) {
    if (stack.empty()) {
      doc.root = std::move(node);
      return;
    }
    Frame& top = stack.back();
    if (top.node->kind == Node::Kind::Sequence) {
      top.node->items.push_back(std::move(node));
    } else if (!top.pending_key) {
      top.pending_key = std::move(node);
    } else {
      top.node->pairs.emplace_back(std::move(top.pending_key), std::move(node));
      top.pending_key.reset();
    }
  };

  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) return std::unexpected(parser_error(parser));
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } event_guard{&event};
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return std::unexpected("deserializing from YAML containing more than one document is not supported");
        anchors.clear();
        break;
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::Scalar;
        node->text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        node->plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        node->mark = to_mark(event.start_mark);
        // Registered before attach(), which moves the pointer away.
        if (event.data.scalar.anchor) anchors[reinterpret_cast<const char*>(event.data.scalar.anchor)] = node;
        attach(std::move(node));
        break;
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(reinterpret_cast<const char*>(event.data.alias.anchor));
        if (it == anchors.end()) return std::unexpected(fmt::format("unknown anchor at {}", mark_text(event.start_mark)));
        // Shares the anchored node instead of copying it, so a node can have several parents and
        // its mark stays that of the anchored place.
        attach(it->second);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        auto node = std::make_shared<Node>();
        bool seq = event.type == YAML_SEQUENCE_START_EVENT;
        node->kind = seq ? Node::Kind::Sequence : Node::Kind::Mapping;
        node->mark = to_mark(event.start_mark);
        const yaml_char_t* anchor = seq ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
        stack.push_back(Frame{node, anchor ? reinterpret_cast<const char*>(anchor) : "", nullptr});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack.back());
        // Popped before attach(), which adds to the collection on top of the stack: the finished
        // node must go to its parent, not into itself.
        stack.pop_back();
        // Registered only once complete, so an alias can never point into its own node.
        if (!frame.anchor.empty()) anchors[frame.anchor] = frame.node;
        attach(std::move(frame.node));
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace murmurline::settings::yaml
