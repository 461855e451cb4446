// Reading settings.yaml: what a plain scalar reads as, the event reader over libyaml, and the
// blanking of flow collections nested too deep for libyaml's scanner.
#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "settings/yaml_text.hpp"

namespace murmurline::settings::yaml {

// ---- classification ----------------------------------------------------------------------

bool is_null_word(std::string_view s) {
  // An empty plain scalar counts as null because a key with nothing after its colon yields one.
  // Quoting is not visible here, so a quoted empty text passes too.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

namespace {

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

// Splits the sign off, then picks a base from the prefix: "-0x1F" gives negative with magnitude
// 31, while "017" has no prefix letter and is decimal 17. No value means the text is not an
// integer at all; an integer too big for the magnitude comes back with overflow set, so the two
// cases can be told apart.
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
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  // Compared with the sign still on, so "-.nan" is not taken here and falls through to the digit
  // checks, which refuse it.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (auto i = int_word(s)) {
    if (i->overflow) return std::nullopt;
    double m = static_cast<double>(i->magnitude);
    return i->negative ? -m : m;
  }
  // [0-9]+(\.[0-9]*)? | \.[0-9]+ , then ([eE][-+]?[0-9]+)?
  std::size_t k = 0;
  // Counted apart so that "1." and ".5" pass while a bare "." or ".e5" is refused.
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
  if (res.ec == std::errc::result_out_of_range) v = std::strtod(digits.c_str(), nullptr);
  return negative ? -v : v;
}

// ---- reading -----------------------------------------------------------------------------

namespace {

std::string mark_text(const yaml_mark_t& m) {
  return fmt::format("line {} column {}", m.line + 1, m.column + 1);
}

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
    if ((p.context_mark.line != 0 || p.context_mark.column != 0) && !same)
      msg += " at " + mark_text(p.context_mark);
  }
  return msg;
}

Mark to_mark(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

std::string anchor_of(const yaml_event_t& e) {
  const yaml_char_t* a = nullptr;
  if (e.type == YAML_SCALAR_EVENT)
    a = e.data.scalar.anchor;
  else if (e.type == YAML_SEQUENCE_START_EVENT)
    a = e.data.sequence_start.anchor;
  else if (e.type == YAML_MAPPING_START_EVENT)
    a = e.data.mapping_start.anchor;
  return a ? reinterpret_cast<const char*>(a) : "";
}

}  // namespace

// State of one pass over the text. raw() fills the arena while an anchored node is open, and
// next() replays ranges of it when an alias comes up; positions are stored rather than pointers
// because the vector may move its events as it grows.
struct Reader::Impl {
  std::string text;  // libyaml reads from it to the end
  yaml_parser_t parser{};
  int documents = 0;
  std::size_t raw_depth = 0;
  // Events of anchored nodes; an anchor names a range of them. A range is registered only
  // when its node is complete, so an alias can never point into its own node.
  std::vector<Event> arena;
  std::map<std::string, std::pair<std::size_t, std::size_t>> anchors;
  struct Open {
    std::string name;
    std::size_t begin, depth;
  };
  std::vector<Open> open_anchors;
  // Aliases being replayed: positions in the arena and where their ranges end.
  std::vector<std::pair<std::size_t, std::size_t>> replay;
  std::size_t depth = 0;  // nesting of what next() handed out
  bool skipping = false;
  // Raw depth of the blanked stretch now being skipped (0: none), and where it must end.
  std::size_t blanked_depth = 0;
  std::size_t blanked_end = 0;

  ~Impl() { yaml_parser_delete(&parser); }
};

// The text is copied first because libyaml keeps only a pointer to it. Impl lives on the heap, so
// that address stays fixed even if impl_ changes hands.
Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>()) {
  impl_->text.assign(text);
  yaml_parser_initialize(&impl_->parser);
  yaml_parser_set_input_string(&impl_->parser,
                               reinterpret_cast<const unsigned char*>(impl_->text.data()),
                               impl_->text.size());
}

Reader::~Reader() = default;

// Turns the next libyaml event that matters into an Event and does the bookkeeping of raw depth,
// anchors and blanked stretches, so next(), skip() and finish() all read through it. Aliases come
// out unexpanded.
std::expected<Event, std::string> Reader::raw() {
  Impl& m = *impl_;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&m.parser, &event)) return std::unexpected(parser_error(m.parser));
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } event_guard{&event};
    Event out;
    out.mark = to_mark(event.start_mark);
    switch (event.type) {
      case YAML_STREAM_START_EVENT:
        continue;
      case YAML_DOCUMENT_START_EVENT:
        if (++m.documents > 1)
          return std::unexpected(
              "deserializing from YAML containing more than one document is not supported");
        m.anchors.clear();
        continue;
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        // Document end and stream end look the same to callers, which is why finish() calls twice.
        // Returning here also keeps them out of the arena.
        out.kind = Event::Kind::DocumentEnd;
        return out;
      case YAML_SCALAR_EVENT:
        out.kind = Event::Kind::Scalar;
        out.text.assign(reinterpret_cast<const char*>(event.data.scalar.value),
                        event.data.scalar.length);
        out.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        break;
      case YAML_ALIAS_EVENT: {
        out.kind = Event::Kind::Alias;
        out.text = reinterpret_cast<const char*>(event.data.alias.anchor);
        // Resolved at once, so a later redefinition of the name does not change this alias, and an
        // alias stored inside an anchored node keeps its range when replayed. An alias to a node
        // still open is not found and gets the unknown-anchor error.
        auto it = m.anchors.find(out.text);
        if (it == m.anchors.end())
          return std::unexpected(fmt::format("unknown anchor at {}", mark_text(event.start_mark)));
        out.ref_begin = it->second.first;
        out.ref_end = it->second.second;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        out.kind = Event::Kind::SequenceStart;
        break;
      case YAML_MAPPING_START_EVENT:
        out.kind = Event::Kind::MappingStart;
        break;
      case YAML_SEQUENCE_END_EVENT:
        out.kind = Event::Kind::SequenceEnd;
        break;
      case YAML_MAPPING_END_EVENT:
        out.kind = Event::Kind::MappingEnd;
        break;
      default:
        continue;
    }
    const bool opens =
        out.kind == Event::Kind::SequenceStart || out.kind == Event::Kind::MappingStart;
    const bool closes = out.kind == Event::Kind::SequenceEnd || out.kind == Event::Kind::MappingEnd;
    std::string anchor = anchor_of(event);

    // A blanked stretch must come out as exactly one flow collection, skipped, unanchored.
    if (next_blanked_ < blanked_.size() && !m.blanked_depth &&
        event.start_mark.index >= blanked_[next_blanked_].begin) {
      // The contents were replaced by blanks, so the stretch may only be passed over by skip():
      // handed out it would look empty, and with an anchor it could be replayed. Anything else
      // starting at or beyond the expected offset raises the flag, while reading goes on.
      if (opens && event.start_mark.index == blanked_[next_blanked_].begin && m.skipping &&
          anchor.empty()) {
        // raw_depth is raised further down, so one is added here; on the closing event it has not
        // been lowered yet and equals this value. Opening at raw depth 3 stores 4, and the bracket
        // that closes it is met at 4.
        m.blanked_depth = m.raw_depth + 1;
        m.blanked_end = blanked_[next_blanked_].end;
      } else {
        blanked_mismatch_ = true;
      }
    }
    if (closes && m.blanked_depth && m.blanked_depth == m.raw_depth) {
      if (event.end_mark.index != m.blanked_end) blanked_mismatch_ = true;
      m.blanked_depth = 0;
      ++next_blanked_;
    }

    if (opens) ++m.raw_depth;
    if (closes) --m.raw_depth;
    // Must precede the anchor handling below, which takes the event's position from the arena's
    // last slot. With an empty arena, "&a [1, 2]" puts the start, two scalars and the end in slots
    // 0 to 3, and "a" becomes the range 0 to 4, end excluded.
    if (!m.open_anchors.empty() || !anchor.empty()) m.arena.push_back(out);
    if (!anchor.empty()) {
      if (opens)
        m.open_anchors.push_back({anchor, m.arena.size() - 1, m.raw_depth});
      else
        m.anchors[anchor] = {m.arena.size() - 1, m.arena.size()};
    }
    // raw_depth has just been lowered, so adding one gives the depth of the collection being
    // closed; an unanchored one nested deeper does not match and leaves the entry open.
    if (closes && !m.open_anchors.empty() && m.open_anchors.back().depth == m.raw_depth + 1) {
      auto done = std::move(m.open_anchors.back());
      m.open_anchors.pop_back();
      m.anchors[done.name] = {done.begin, m.arena.size()};
    }
    return out;
  }
}

// Like raw(), but an alias is replaced by the events of the node it names, so callers never
// receive an Alias. An alias found within a replay pushes a further range, which runs to its end
// before the outer one resumes.
std::expected<Event, std::string> Reader::next() {
  Impl& m = *impl_;
  Event e;
  for (;;) {
    if (!m.replay.empty()) {
      e = m.arena[m.replay.back().first++];
    } else {
      auto r = raw();
      if (!r) return r;
      e = std::move(*r);
    }
    // Done before a new range is pushed, so whatever stays on the stack still has an event to give
    // and the read at the top of the loop is in bounds.
    while (!m.replay.empty() && m.replay.back().first == m.replay.back().second)
      m.replay.pop_back();
    if (e.kind != Event::Kind::Alias) break;
    m.replay.emplace_back(e.ref_begin, e.ref_end);
  }
  if (e.kind == Event::Kind::SequenceStart || e.kind == Event::Kind::MappingStart) {
    // Replayed collections count as well, so a chain of aliases that each wrap the previous one
    // meets the same limit as nesting written out.
    if (++m.depth > kNestingLimit)
      return std::unexpected(
          fmt::format("recursion limit exceeded at line {} column {}", e.mark.line, e.mark.column));
  } else if (e.kind == Event::Kind::SequenceEnd || e.kind == Event::Kind::MappingEnd) {
    --m.depth;
  }
  return e;
}

// Drops one whole node: a scalar or an alias is a single event, a collection runs until its end
// balances its start. Call it where a node begins and comes from the file, since it looks at
// neither the replay stack nor the handed-out depth. Anchors inside the node are still registered,
// so later aliases to them work.
std::expected<void, std::string> Reader::skip() {
  Impl& m = *impl_;
  m.skipping = true;
  std::size_t depth = 0;
  do {
    auto r = raw();
    if (!r) {
      m.skipping = false;
      return std::unexpected(r.error());
    }
    if (r->kind == Event::Kind::SequenceStart || r->kind == Event::Kind::MappingStart)
      ++depth;
    else if (r->kind == Event::Kind::SequenceEnd || r->kind == Event::Kind::MappingEnd)
      --depth;
    else if (r->kind == Event::Kind::DocumentEnd)
      break;
  } while (depth > 0);
  m.skipping = false;
  return {};
}

std::expected<void, std::string> Reader::finish() {
  // The document end, then the stream end; a second document start is refused by raw().
  for (int k = 0; k < 2; ++k) {
    auto r = raw();
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// ---- deep flow collections ------------------------------------------------------------

namespace {

bool is_break(std::string_view t, std::size_t i, std::size_t* width = nullptr) {
  std::size_t w = 0;
  if (t[i] == '\n' || t[i] == '\r')
    w = 1;
  else if (t.substr(i, 2) == "\xC2\x85")
    w = 2;
  else if (t.substr(i, 3) == "\xE2\x80\xA8" || t.substr(i, 3) == "\xE2\x80\xA9")
    w = 3;
  if (width) *width = w;
  return w != 0;
}
bool blank_or_end(std::string_view t, std::size_t i) {
  return i >= t.size() || t[i] == ' ' || t[i] == '\t' || is_break(t, i);
}
bool flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
bool line_start(std::string_view t, std::size_t i) {
  return i == 0 || t[i - 1] == '\n' || t[i - 1] == '\r';
}
bool document_marker(std::string_view t, std::size_t i) {
  return line_start(t, i) && (t.substr(i, 3) == "---" || t.substr(i, 3) == "...") &&
         blank_or_end(t, i + 3);
}

// Skips a quoted scalar starting at t[i]; npos when it does not end.
std::size_t skip_quoted(std::string_view t, std::size_t i) {
  // The two styles hide a quote differently: a backslash in double quotes covers the next
  // character, while single quotes double it, as in 'it''s'.
  char q = t[i++];
  while (i < t.size()) {
    if (q == '"' && t[i] == '\\') {
      i += 2;
      continue;
    }
    if (t[i] == q) {
      if (q == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    if (document_marker(t, i)) return std::string_view::npos;
    ++i;
  }
  return std::string_view::npos;
}

// Follows one flow collection starting at t[i] ('[' or '{') the way libyaml's scanner splits
// flow context: quoted scalars, comments, anchors, tags and plain scalars (in which quotes
// are plain characters). Adds the cuts it finds; returns the offset after the collection,
// or npos when the text is not something it can follow (nothing is cut then).
std::size_t scan_flow(std::string_view t, std::size_t i, std::vector<Cut>& cuts) {
  struct Level {
    std::size_t begin;
    char close;
    std::size_t height = 0;  // levels below it
    bool anchored = false;   // holds an anchor, whose events an alias may need later
  };
  std::vector<Level> stack;
  std::vector<Cut> found;
  // token_start says that a quote, anchor or tag would have its special meaning here. in_plain
  // says that a plain scalar is running, which goes on across blanks and line breaks.
  bool token_start = true, in_plain = false;
  while (i < t.size()) {
    char c = t[i];
    std::size_t bw = 0;
    if (is_break(t, i, &bw)) {
      i += bw;
      if (i < t.size() && document_marker(t, i)) return std::string_view::npos;
      if (!in_plain) token_start = true;
      continue;
    }
    if (c == ' ' || c == '\t') {
      ++i;
      if (!in_plain) token_start = true;
      continue;
    }
    if (c == '#' && (line_start(t, i) || t[i - 1] == ' ' ||
                     t[i - 1] == '\t')) {  // a comment, ending a plain scalar
      while (i < t.size() && !is_break(t, i)) ++i;
      token_start = true, in_plain = false;
      continue;
    }
    if (c == '[' || c == '{') {
      stack.push_back({i, c == '[' ? ']' : '}'});
      ++i;
      token_start = true, in_plain = false;
      continue;
    }
    if (c == ']' || c == '}') {
      if (stack.empty() || stack.back().close != c) return std::string_view::npos;
      Level done = stack.back();
      stack.pop_back();
      ++i;
      // stack.size() + 1 is the depth of the collection just closed, the outermost being 1. Only
      // one depth is ever cut, so cuts cannot nest or overlap and are found in text order, which
      // deep_flow_cuts() and blank_cuts() depend on.
      if (stack.size() + 1 == kCutDepth && done.height > kCutHeight && !done.anchored)
        found.push_back({done.begin, i, 0, 0});
      if (stack.empty()) {
        // Handed over only when the outermost bracket closes, so a scan that gives up leaves the
        // caller's list as it was.
        cuts.insert(cuts.end(), found.begin(), found.end());
        return i;
      }
      // For "[a, [b, [c]]]" the innermost has height 0, the middle 1 and the outermost 2.
      stack.back().height = std::max(stack.back().height, done.height + 1);
      stack.back().anchored = stack.back().anchored || done.anchored;
      token_start = true, in_plain = false;
      continue;
    }
    if (c == ',') {
      ++i;
      token_start = true, in_plain = false;
      continue;
    }
    // Within a plain scalar a colon counts only before a blank, the end or a flow indicator, so
    // "a:b" stays one scalar; outside one it always counts, as after the quoted key in {"a":1}.
    if (c == ':' &&
        (!in_plain || blank_or_end(t, i + 1) || (i + 1 < t.size() && flow_indicator(t[i + 1])))) {
      ++i;  // a value indicator
      token_start = true, in_plain = false;
      continue;
    }
    if (token_start && !in_plain) {
      if (c == '\'' || c == '"') {
        i = skip_quoted(t, i);
        if (i == std::string_view::npos) return i;
        token_start = false;
        continue;
      }
      if (c == '&' || c == '*' || c == '!') {
        if (c == '&' && !stack.empty()) stack.back().anchored = true;
        // A verbatim tag may contain flow indicators such as a comma, so it is passed over up to
        // its closing angle bracket.
        if (t.substr(i, 2) == "!<") {
          std::size_t close = t.find('>', i);
          if (close == std::string_view::npos) return close;
          i = close + 1;
        } else {
          ++i;
          while (i < t.size() && !blank_or_end(t, i) && !flow_indicator(t[i])) ++i;
        }
        token_start = false;
        continue;
      }
      if ((c == '?' || c == '-') && blank_or_end(t, i + 1)) {
        ++i;
        continue;
      }
      in_plain = true;
    }
    token_start = false;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<Cut> deep_flow_cuts(std::string_view t) {
  std::vector<Cut> cuts;
  // Most files never nest that deep: a bracket count settles it without any scanning.
  std::size_t depth = 0, deepest = 0;
  for (char c : t) {
    if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth)
      --depth;
  }
  // A cut needs a collection at depth kCutDepth with more than kCutHeight levels below it. Were
  // the two 3 and 2, that would take nesting of at least 6, so 5 or less returns at once.
  if (deepest <= kCutDepth + kCutHeight) return cuts;

  // Block context: a flow collection starts where a node starts, at the beginning of a line
  // or after an indicator, anchor or tag; the rest of a plain scalar is passed over.
  std::size_t i = 0, line_indent = 0;
  bool token_start = true;
  while (i < t.size()) {
    char c = t[i];
    std::size_t bw = 0;
    if (is_break(t, i, &bw)) {
      i += bw;
      token_start = true;
      line_indent = 0;
      while (i < t.size() && t[i] == ' ') ++i, ++line_indent;
      continue;
    }
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#' && (line_start(t, i) || t[i - 1] == ' ' || t[i - 1] == '\t')) {
      while (i < t.size() && !is_break(t, i)) ++i;
      continue;
    }
    if (document_marker(t, i)) {
      i += 3;
      token_start = true;
      continue;
    }
    if (!token_start) {
      if (c == ':' && blank_or_end(t, i + 1)) token_start = true;  // the value of a plain key
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      std::size_t end = scan_flow(t, i, cuts);
      if (end == std::string_view::npos) break;
      i = end;
      token_start = false;
      continue;
    }
    if ((c == '-' || c == '?' || c == ':') && blank_or_end(t, i + 1)) {
      ++i;
      continue;
    }
    // token_start stays set, so the node behind an anchor or tag, as in "&a [", is still seen as
    // starting.
    if (c == '&' || c == '!' || c == '*') {
      while (i < t.size() && !blank_or_end(t, i)) ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      i = skip_quoted(t, i);
      if (i == std::string_view::npos) break;
      token_start = false;
      continue;
    }
    if (c == '|' || c == '>') {
      // A block scalar: its lines are the ones indented deeper than this line, and blank ones.
      while (i < t.size() && !is_break(t, i)) ++i;
      for (;;) {
        std::size_t j = i;
        if (j < t.size() && is_break(t, j, &bw)) j += bw;
        std::size_t k = j, indent = 0;
        while (k < t.size() && t[k] == ' ') ++k, ++indent;
        bool blank_line = k >= t.size() || is_break(t, k);
        // After "key: |" at indent 0, a line indented by 2 belongs to the scalar and one at 0 ends
        // it. i is then left on the break before that line, so the main loop measures its indent
        // afresh.
        if (j >= t.size() || (!blank_line && indent <= line_indent)) break;
        i = k;
        while (i < t.size() && !is_break(t, i)) ++i;
      }
      token_start = false;
      continue;
    }
    token_start = false;  // a plain scalar begins
    ++i;
  }
  // libyaml counts characters, not bytes.
  std::size_t chars = 0, pos = 0;
  // Counts the bytes that begin a UTF-8 character: in "é[" the bracket is at byte 2 but character
  // 1. pos only moves forward, so offsets must be asked for in rising order.
  auto advance = [&](std::size_t to) {
    for (; pos < to; ++pos)
      if ((static_cast<unsigned char>(t[pos]) & 0xC0) != 0x80) ++chars;
    return chars;
  };
  for (auto& c : cuts) {
    c.char_begin = advance(c.byte_begin);
    c.char_end = advance(c.byte_end);
  }
  return cuts;
}

// Keeps the outer brackets, the line breaks and the number of characters, so libyaml's marks on
// the result still fit the original text. Cutting the whole of "[[é]]" leaves the outer pair
// around three blanks, one each for the inner bracket, the letter and the inner closing bracket.
// The cuts must be in order and must not overlap.
std::string blank_cuts(std::string_view t, const std::vector<Cut>& cuts) {
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0;
  for (const auto& c : cuts) {
    out.append(t.substr(pos, c.byte_begin + 1 - pos));  // up to and with the opening bracket
    for (std::size_t i = c.byte_begin + 1; i + 1 < c.byte_end;) {
      std::size_t bw = 0;
      if (is_break(t, i, &bw)) {
        out.append(t.substr(i, bw));
        i += bw;
        continue;
      }
      out += ' ';  // one blank per character
      ++i;
      while (i + 1 < c.byte_end && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
    }
    out += t[c.byte_end - 1];
    pos = c.byte_end;
  }
  out.append(t.substr(pos));
  return out;
}

}  // namespace murmurline::settings::yaml
