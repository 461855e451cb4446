#pragma once
// Capability grants: which "plugin:<service>|<command>" calls a page may make, from which
// windows, and within which URL scope. Checked on every plug-in call.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmur::shell {

// The parts of an absolute URL that scope checks look at.
struct ParsedUrl {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::string host;      // lower case; IPv6 in brackets
  std::string port;      // empty for the scheme's default port
  std::string path;      // "/" at least for http(s)
  std::string query;     // without '?'
  std::string fragment;  // without '#'
};
std::optional<ParsedUrl> parse_url(std::string_view url);

// A URL pattern in the syntax of the WHATWG URL Pattern standard, limited to what grants use:
// literal text and '*' wildcards per component (a wildcard matches any run of characters,
// '/' included), and ':*' / '*' ports. Components the pattern leaves out after its host
// (search, hash) match anything; an absent port means the scheme's default port.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> parse(std::string_view pattern);
  bool matches(std::string_view url) const;
  bool matches(const ParsedUrl& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_, host_, port_, path_;
};

struct Scope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
  // True when `url` matches an allow pattern and no deny pattern.
  bool permits(std::string_view url) const;
};

enum class PageContext { Local, Remote };

struct GrantEntry {
  std::vector<std::string> windows;   // label patterns ('*' wildcard)
  std::vector<std::string> webviews;  // label patterns
  PageContext context = PageContext::Local;
  std::optional<Scope> scope;
};

class Grants {
 public:
  // `command` is the full name "plugin:<service>|<command>".
  void add(std::string command, GrantEntry entry);
  // The scopes of every matching entry (an entry without scope contributes nothing), or
  // "Command {} not allowed by ACL".
  std::expected<std::vector<const Scope*>, std::string> check(std::string_view command,
                                                              std::string_view window,
                                                              std::string_view webview,
                                                              PageContext context) const;
  bool empty() const { return entries_.empty(); }
  std::size_t command_count() const { return entries_.size(); }
  std::vector<std::string> commands() const;

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> entries_;
};

bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace murmur::shell
