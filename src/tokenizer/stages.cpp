// Helpers shared by the stage families: splitting by behaviour, patterns, Metaspace's
// options and the small JSON readers.
#include <algorithm>

#include "tokenizer/pipeline.hpp"
#include "tokenizer/stage_util.hpp"

namespace murmurline::tokenizer::detail {

// A non-empty result proves that `j` is an object. The factories rely on this when they call
// j.value(), which throws on other kinds of value.
std::string type_of(const json& j) {
  if (!j.is_object()) return {};
  const auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string str_or(const json& j, const char* key, std::string fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_or(const json& j, const char* key, bool fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position without moving `pos`, so the loop would not
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Resumes behind the hit in the source, so inserted text is not searched again: replacing "a"
    // by "aa" turns "aa" into "aaaa" and stops.
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Needs hits in ascending order without overlap, as Pattern::find returns them; otherwise `b -
// pos` would wrap around.
std::string replace_matches(const Pattern& pattern, std::string s, std::string_view content) {
  const auto hits = pattern.find(s);
  if (hits.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  for (const auto& [b, e] : hits) {
    out.append(s, pos, b - pos);
    out.append(content);
    pos = e;
  }
  out.append(s, pos);
  return out;
}

namespace {

// A "prepend_scheme" string decides by itself, and an unknown one is an error. If it is missing or
// not a string, "add_prefix_space" chooses between Always and Never, with Always as the default.
std::expected<PrependScheme, std::string> prepend_scheme(const json& j) {
  if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) {
    const auto s = j["prepend_scheme"].get<std::string>();
    if (s == "always") return PrependScheme::Always;
    if (s == "first") return PrependScheme::First;
    if (s == "never") return PrependScheme::Never;
    return std::unexpected("Unsupported prepend_scheme: " + s);
  }
  return bool_or(j, "add_prefix_space", true) ? PrependScheme::Always : PrependScheme::Never;
}

std::expected<std::string, std::string> replacement_of(const json& j) {
  std::string r = str_or(j, "replacement", "\xE2\x96\x81");
  // Counts characters, not bytes: the default replacement has three bytes but is one character.
  if (r.empty() || unicode::char_lengths(r).size() != 1)
    return std::unexpected("Metaspace replacement must be one character");
  return r;
}

}  // namespace

std::expected<MetaspaceOptions, std::string> metaspace_options(const json& j) {
  auto replacement = replacement_of(j);
  if (!replacement) return std::unexpected(replacement.error());
  auto scheme = prepend_scheme(j);
  if (!scheme) return std::unexpected(scheme.error());
  return MetaspaceOptions{std::move(*replacement), *scheme};
}

// Names are matched exactly, case included. Null, which callers pass for a missing key, gives
// nullopt, so each caller decides whether that is an error.
std::optional<Behavior> parse_behavior(const json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto s = j.get<std::string>();
  if (s == "Removed") return Behavior::Removed;
  if (s == "Isolated") return Behavior::Isolated;
  if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::MergedWithNext;
  if (s == "Contiguous") return Behavior::Contiguous;
  return std::nullopt;
}

// Works in three steps: label matches and gaps, join or drop them by `behavior`, then append the
// non-empty ranges to `out`. For "a-b" with "-" matched, Removed gives "a", "b"; Isolated "a",
// "-", "b"; MergedWithPrevious "a-", "b"; MergedWithNext "a", "-b".
void split_piece(const Pre& piece, const Ranges& matches, Behavior behavior, bool invert,
                 std::vector<Pre>& out) {
  const std::string& s = piece.text;
  // (range, is_match) covering the whole text.
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> parts;
  std::size_t prev = 0;
  for (const auto& [b, e] : matches) {
    // Skips a match that overlaps the one before or runs past the text, so that the parts stay in
    // order and cover each byte once.
    if (b < prev || e > s.size()) continue;
    if (prev != b) parts.push_back({{prev, b}, invert});
    parts.push_back({{b, e}, !invert});
    prev = e;
  }
  if (prev != s.size()) parts.push_back({{prev, s.size()}, invert});

  std::vector<std::pair<std::size_t, std::size_t>> kept;
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& [r, m] : parts)
        if (!m) kept.push_back(r);
      break;
    case Behavior::Isolated:
      for (const auto& [r, m] : parts) kept.push_back(r);
      break;
    case Behavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const auto& [r, m] : parts) {
        // Only the first match of a run joins the gap before it: "a--b" with two single matches
        // gives "a-", "-", "b".
        if (m && !previous_match && !kept.empty()) {
          kept.back().second = r.second;
        } else {
          kept.push_back(r);
        }
        previous_match = m;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool previous_match = false;
      // Walks backwards so that the following part is already in `kept` when a match wants to join
      // it, then restores the order. "a--b" gives "a", "-", "-b".
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->second && !previous_match && !kept.empty()) {
          kept.back().first = it->first.first;
        } else {
          kept.push_back(it->first);
        }
        previous_match = it->second;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    }
    case Behavior::Contiguous: {
      bool previous_match = false;
      bool first = true;
      for (const auto& [r, m] : parts) {
        // Joins neighbours with the same label, so adjacent matches fuse: "a--b" gives "a", "--",
        // "b".
        if (!first && m == previous_match) {
          kept.back().second = r.second;
        } else {
          kept.push_back(r);
        }
        previous_match = m;
        first = false;
      }
      break;
    }
  }
  // The mark passes on only to a piece that begins at byte 0. If Removed drops a leading match, no
  // piece inherits it: " a" split on spaces leaves "a" with `at_start` false.
  bool at_start = piece.at_start;
  for (const auto& [b, e] : kept) {
    if (b == e) continue;
    out.push_back(Pre{s.substr(b, e - b), at_start && b == 0});
    at_start = false;
  }
}

// A regex takes precedence over the literal. An empty literal matches nothing, since searching for
// it would not advance.
Ranges Pattern::find(std::string_view text) const {
  if (regex) return regex->find_all(text);
  Ranges out;
  if (literal.empty()) return out;
  for (std::size_t pos = text.find(literal); pos != std::string_view::npos;
       pos = text.find(literal, pos + literal.size()))
    out.emplace_back(pos, pos + literal.size());
  return out;
}

// "String" is tried before "Regex", so an object with both is taken as a literal. An invalid regex
// is reported here, at load time, rather than when text is split.
std::expected<Pattern, std::string> make_pattern(const json& j) {
  Pattern p;
  if (j.is_object() && j.contains("String") && j["String"].is_string()) {
    p.literal = j["String"].get<std::string>();
    return p;
  }
  if (j.is_object() && j.contains("Regex") && j["Regex"].is_string()) {
    auto re = Regex::compile(j["Regex"].get<std::string>());
    if (!re) return std::unexpected(re.error());
    p.regex = std::move(*re);
    return p;
  }
  return std::unexpected("pattern must be {\"String\": …} or {\"Regex\": …}");
}

}  // namespace murmurline::tokenizer::detail
