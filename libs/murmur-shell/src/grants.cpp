/*
 * Decides which windows may call which command and which URLs a scope covers. parse_url splits a
 * URL into comparable parts and UrlPattern::parse does the same for a pattern; both lower-case the
 * host and drop a default port, so that the two sides meet in one form. Scope::permits weighs
 * allow patterns against deny patterns. Grants::check picks a command's entries by page context
 * and label and hands their scopes to the caller. Labels and URL parts are all matched by glob.
 */
#include "murmur_shell/grants.hpp"

#include <algorithm>
#include <cctype>

#include "murmur_base/text.hpp"
#include "murmur_base/url.hpp"

namespace murmur::shell {
namespace {

using murmur::base::ascii_lower;

// An unknown scheme yields an empty string, so an explicit port is kept for it.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

// These schemes get stricter reading in parse_url: a backslash counts as a slash, an empty path
// becomes "/", and all but "file" need a host.
bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// '*' matches any run of characters; everything else literally.
bool glob(std::string_view pat, std::string_view s) {
  // Remembers only the latest star and, on a mismatch, lets it swallow one more character. With
  // "a*c" on "abcc" the star first takes nothing, then "b", then "bc", after which the last "c"
  // matches and the text is used up.
  std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p, ++i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // Stars left over match nothing; any other remaining pattern character means failure.
  return p == pat.size();
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  return glob(pattern, label);
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
  // Tabs and newlines inside a URL are removed by the URL standard; refuse them instead.
  auto start = murmur::base::url_start(url, murmur::base::TabNewline::Refuse);
  if (!start) return std::nullopt;
  ParsedUrl u;
  u.scheme = std::move(start->scheme);
  std::string_view rest = start->rest;
  // The fragment is cut first, since a '?' after '#' belongs to it.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string normalized(rest);
  // Done after query and fragment are removed, so backslashes in those stay as they are.
  if (special(u.scheme)) std::replace(normalized.begin(), normalized.end(), '\\', '/');
  rest = normalized;
  if (!rest.starts_with("//")) {
    if (special(u.scheme) && u.scheme != "file") return std::nullopt;
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // The last '@' ends the user information, so in "a@b@c" the host is "c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto c = info.find(':');
    u.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) u.password = std::string(info.substr(c + 1));
  }
  std::string_view host = authority, port;
  // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8080" gives "[::1]" and "8080".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // Leading zeros are gone by now, so "00080" is "80" and more than five digits must exceed 65535.
  // The length test comes first and keeps stoul within its range.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
    return std::nullopt;
  if (host.empty() && special(u.scheme) && u.scheme != "file") return std::nullopt;
  // Refusing '%' means an encoded host fails here instead of being compared undecoded.
  for (char c : host) {
    auto uc = static_cast<unsigned char>(c);
    if (uc <= 0x20 || c == '%' || c == '/' || c == '?' || c == '#' || c == '\\' || c == '@' ||
        c == '<' || c == '>' || c == '^' || c == '|')
      return std::nullopt;
  }
  u.host = ascii_lower(host);
  // A trailing dot names the same host; keep matching strict and equal to the browser's view.
  u.port = port == default_port(u.scheme) ? "" : std::string(port);
  if (u.path.empty() && special(u.scheme)) u.path = "/";
  return u;
}

// Patterns are split here and not by parse_url, which would refuse a port of "*". A missing path
// becomes "/" and then matches only the root.
std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  UrlPattern p;
  p.text_ = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::unexpected("invalid URL pattern: " + std::string(text));
  p.scheme_ = ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.path_ = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Grants never carry search or hash parts; drop them so they cannot confuse the path.
  if (auto q = p.path_.find_first_of("?#"); q != std::string::npos) p.path_.resize(q);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid URL pattern: " + p.text_);
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::unexpected("invalid URL pattern: " + p.text_);
  p.host_ = ascii_lower(host);
  p.port_ = std::string(port);
  // An empty port therefore matches only URLs on their default port or with none; "*" matches any
  // port.
  if (p.port_ == default_port(p.scheme_)) p.port_.clear();
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto u = parse_url(url);
  return u && matches(*u);
}

// User information, query and fragment play no part. A star also runs across slashes, so the path
// "/a*" covers "/a/b".
bool UrlPattern::matches(const ParsedUrl& u) const {
  if (!glob(scheme_, u.scheme)) return false;
  if (!glob(host_, u.host)) return false;
  if (!glob(port_, u.port)) return false;
  return glob(path_, u.path);
}

// Deny wins over allow. An empty allow list permits nothing, and neither does a URL that parse_url
// refuses.
bool Scope::permits(std::string_view url) const {
  auto u = parse_url(url);
  if (!u) return false;
  bool allowed =
      std::any_of(allow.begin(), allow.end(), [&](const UrlPattern& p) { return p.matches(*u); });
  if (!allowed) return false;
  return std::none_of(deny.begin(), deny.end(), [&](const UrlPattern& p) { return p.matches(*u); });
}

void Grants::add(std::string command, GrantEntry entry) {
  entries_[std::move(command)].push_back(std::move(entry));
}

// An entry applies when its context is equal and either its window or its webview patterns match.
// Success with an empty list means the command is granted by entries that carry no scope. The
// pointers lead into the stored entries, so a later add for the same command can invalidate them.
std::expected<std::vector<const Scope*>, std::string> Grants::check(std::string_view command,
                                                                    std::string_view window,
                                                                    std::string_view webview,
                                                                    PageContext context) const {
  auto denied = [&] {
    return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
  };
  auto it = entries_.find(command);
  if (it == entries_.end()) return denied();
  std::vector<const Scope*> scopes;
  bool any = false;
  for (const auto& e : it->second) {
    if (e.context != context) continue;
    bool win = std::any_of(e.windows.begin(), e.windows.end(),
                           [&](const std::string& p) { return label_matches(p, window); });
    bool wv = std::any_of(e.webviews.begin(), e.webviews.end(),
                          [&](const std::string& p) { return label_matches(p, webview); });
    if (!win && !wv) continue;
    any = true;
    if (e.scope) scopes.push_back(&*e.scope);
  }
  if (!any) return denied();
  return scopes;
}

std::vector<std::string> Grants::commands() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

}  // namespace murmur::shell
