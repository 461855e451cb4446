/*
 * Checks the two layers that decide whether a page may use a native command. A URL scope is built
 * from parsed allow and deny patterns and then asked whether it permits a URL. The grants table
 * holds entries under command names; a check on it weighs the window label and the page context,
 * then yields the scopes of the matching entries or an error text. No state is shared between the
 * tests.
 */
#include "murmur_shell/grants.hpp"

#include <gtest/gtest.h>

namespace {
using namespace murmur::shell;

// Patterns passed here must be well formed, because the result of parse is dereferenced without a
// test.
Scope scope_of(std::initializer_list<const char*> allow,
               std::initializer_list<const char*> deny = {}) {
  Scope s;
  for (const char* p : allow) s.allow.push_back(*UrlPattern::parse(p));
  for (const char* p : deny) s.deny.push_back(*UrlPattern::parse(p));
  return s;
}

TEST(UrlScope, MatchesLikeTheUrlPatternRulesOfTheGrants) {
  // The port part sets these patterns apart: ":*" takes 3044, 8 and a URL with no port, while the
  // https patterns take only 443, written out or implied.
  Scope s =
      scope_of({"https://*.maker.example/**", "https://maker.example/**", "http://localhost:*/**"});
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://maker.example/", true},
      {"https://maker.example", true},
      {"https://api.maker.example/auth/poll-session/abc?x=1#f", true},
      {"https://a.b.maker.example/x", true},
      {"HTTPS://API.Maker.Example/x", true},
      {"https://maker.example:443/x", true},
      {"http://localhost:3044/health", true},
      {"http://localhost/x", true},
      {"http://LOCALHOST:8/x", true},
      {"http://127.0.0.1:3044/health", false},  // the pattern names the host localhost
      {"http://maker.example/x", false},        // the domain patterns are https only
      {"https://maker.example:8443/x", false},  // no port in the pattern: default port only
      {"https://evilmaker.example/x", false},
      {"https://maker.example.evil.test/x", false},
      {"https://maker.example@evil.test/x", false},  // user info, the host is evil.test
      {"https://evil.test/?https://maker.example/", false},
      {"https://evil.test#https://maker.example/", false},
      {"https://localhost:3044/x", false},
      {"ftp://maker.example/x", false},
      {"https://evil.test\\@maker.example/", false},
      {"not a url", false},
      {"https://", false},
      {"https://maker.example:99999/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.permits(c.url), c.allowed) << c.url;
}

TEST(UrlScope, DenyWinsOverAllow) {
  Scope s = scope_of({"https://maker.example/**"}, {"https://maker.example/admin/*"});
  EXPECT_TRUE(s.permits("https://maker.example/user"));
  EXPECT_FALSE(s.permits("https://maker.example/admin/x"));
  // A pattern without a scheme gives an empty result, which converts to false.
  EXPECT_FALSE(UrlPattern::parse("no-scheme"));
}

TEST(Grants, RefuseCallsOutsideTheWindowsContextOrList) {
  Grants g;
  GrantEntry main_only{{"main", "oauth-window"}, {}, PageContext::Local, std::nullopt};
  g.add("plugin:dialog|open", main_only);
  GrantEntry with_scope = main_only;
  with_scope.scope = scope_of({"http://localhost:*/**"});
  g.add("plugin:http|fetch", with_scope);
  g.add("plugin:http|fetch", with_scope);  // a second identical entry changes nothing

  struct Case {
    const char* cmd;
    const char* window;
    PageContext ctx;
    // "mainx" shows that a label must match as a whole and not by prefix, and "Open" that command
    // names are case-sensitive.
    bool allowed;
  } cases[] = {
      {"plugin:dialog|open", "main", PageContext::Local, true},
      {"plugin:dialog|open", "oauth-window", PageContext::Local, true},
      {"plugin:dialog|open", "splash", PageContext::Local, false},
      {"plugin:dialog|open", "main", PageContext::Remote, false},
      {"plugin:dialog|open", "mainx", PageContext::Local, false},
      {"plugin:clipboard-manager|read_text", "main", PageContext::Local, false},
      {"plugin:dialog|Open", "main", PageContext::Local, false},
  };
  for (const auto& c : cases) {
    auto r = g.check(c.cmd, c.window, c.window, c.ctx);
    EXPECT_EQ(r.has_value(), c.allowed) << c.cmd << " from " << c.window;
    if (!r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.cmd + " not allowed by ACL");
    }
  }
  auto scopes = g.check("plugin:http|fetch", "main", "main", PageContext::Local);
  ASSERT_TRUE(scopes);
  // Both identical entries hand back their scope, so two pointers are expected for one command;
  // duplicates are not merged.
  ASSERT_EQ(scopes->size(), 2u);
  EXPECT_TRUE((*scopes)[0]->permits("http://localhost:3044/"));
  // A granted command whose entry has no scope succeeds with an empty list, which differs from the
  // error given for a refused one.
  EXPECT_TRUE(g.check("plugin:dialog|open", "main", "main", PageContext::Local)->empty());
}

TEST(Grants, WindowPatternsMayUseWildcards) {
  EXPECT_TRUE(label_matches("*", "splash"));
  EXPECT_TRUE(label_matches("oauth-*", "oauth-window"));
  EXPECT_FALSE(label_matches("oauth-*", "main"));
}

}  // namespace
