/*
 * Pins down the application context from build_app_context together with the security policy, the
 * command grants and the embedded pages. Most expectations are literal values, so an intended
 * change to the configuration has to be repeated here. Permission is checked in two stages:
 * grants.check decides whether a window may call a command, and the scopes it returns then decide
 * which URLs that command may reach. admit_test_service edits a configuration in place, which is
 * why each origin is tried on a freshly built context.
 */
#include "app_config/app_config.hpp"

#include <gtest/gtest.h>

namespace {
using namespace murmurline::app_config;
using murmur::shell::PageContext;

TEST(AppConfig, IdentityWindowAndServices) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.config.product_name, "Murmurline");
  EXPECT_EQ(ctx.config.version, "0.9.2");
  EXPECT_EQ(ctx.config.identifier, "com.brightfold.murmurline");
  EXPECT_EQ(ctx.package.description, "Privacy-1st gpu speech\u2192text desktop app");
  // An assertion rather than an expectation, because the next line indexes the first window and
  // must not run on an empty list.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& main = ctx.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 650);
  EXPECT_EQ(main.height, 720);
  EXPECT_EQ(main.min_size->width, 475u);
  EXPECT_EQ(main.min_size->height, 400u);
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.background.r, 9);
  EXPECT_EQ(main.background.b, 11);
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.config.deep_link_schemes, std::vector<std::string>{"murmurline"});
  EXPECT_EQ(ctx.config.updater.pubkey.size(), 152u);
  ASSERT_EQ(ctx.config.updater.endpoints.size(), 1u);
  // The endpoint is a template. Platform and architecture are joined by a hyphen and followed by
  // the version; only the scheme and the end of the path are compared, so the host may change
  // freely.
  std::string filled =
      fill_update_endpoint(ctx.config.updater.endpoints[0], "linux", "x86_64", "0.9.2");
  EXPECT_TRUE(filled.starts_with("https://"));
  EXPECT_TRUE(filled.ends_with("/update/brightfold/murmurline/linux-x86_64/0.9.2")) << filled;
  // Placeholders are replaced in percent-encoded form too: %7B%7Btarget%7D%7D is {{target}}. The
  // version "1" has no placeholder in this template and so does not appear in the result.
  EXPECT_EQ(fill_update_endpoint("https://u/%7B%7Btarget%7D%7D/{{arch}}", "linux", "aarch64", "1"),
            "https://u/linux/aarch64");
}

TEST(AppConfig, PolicyHasSevenDirectivesInOrderAndNoOutsideScripts) {
  auto csp = content_security_policy();
  std::vector<std::string> names;
  for (auto& [n, s] : csp.directives) names.push_back(n);
  // Comparing whole vectors covers the order and the number of directives as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "img-src", "script-src",
                                             "style-src", "style-src-elem", "font-src"}));
  EXPECT_EQ(*csp.find("script-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  for (auto& [n, sources] : csp.directives) {
    for (auto& s : sources) {
      // Keywords such as 'self' contain no "://" and are passed over, as is a source that mentions
      // localhost; what remains must use https.
      if (s.find("://") != std::string::npos && s.find("localhost") == std::string::npos) {
        EXPECT_TRUE(s.starts_with("https://")) << n << " " << s;
      }
    }
  }
}

TEST(AppConfig, GrantsOfTheTwoWindows) {
  auto g = capability_grants();
  // The total catches a command added or dropped that no row below names.
  EXPECT_EQ(g.command_count(), 134u);
  struct Case {
    const char* cmd;
    const char* window;
    bool allowed;
  } cases[] = {
      {"plugin:dialog|open", "main", true},
      {"plugin:clipboard-manager|write_text", "main", true},
      {"plugin:global-shortcut|register", "oauth-window", true},
      {"plugin:clipboard-manager|read_text", "main", false},
      {"plugin:process|exit", "main", false},
      {"plugin:process|restart", "main", true},
      {"plugin:global-shortcut|register_all", "main", false},
      {"plugin:app|version", "splash", false},
      {"plugin:event|listen", "splash", false},
  };
  // check returns an empty result for a refusal, so has_value is the verdict. The window name is
  // passed for both identifying arguments.
  for (const auto& c : cases)
    EXPECT_EQ(g.check(c.cmd, c.window, c.window, PageContext::Local).has_value(), c.allowed)
        << c.cmd << " from " << c.window;
  // The first row allows this same command to a local page, so the page context alone causes the
  // refusal.
  EXPECT_FALSE(g.check("plugin:dialog|open", "main", "main", PageContext::Remote));
  auto scopes = g.check("plugin:http|fetch", "main", "main", PageContext::Local);
  ASSERT_TRUE(scopes);
  // The URLs below are judged by the first scope only, so there must be exactly one.
  ASSERT_EQ(scopes->size(), 1u);
  const auto& scope = *(*scopes)[0];
  const struct {
    const char* url;
    bool permitted;
  } urls[] = {
      {"http://localhost:3044/health", true},
      {"http://127.0.0.1:3044/health", false},
      {"https://api.brightfold.com/auth/init-login", true},
      {"https://brightfold.com/terms", true},
      {"http://brightfold.com/terms", false},
      {"https://example.org/", false},
      // The connectivity probes' two URLs, and nothing else of their origins.
      {"https://www.google.com/generate_204", true},
      {"https://1.1.1.1/", true},
      {"https://www.google.com/search", false},
      {"https://www.google.com/generate_204/x", false},
      {"https://1.1.1.1/dns-query", false},
      {"http://1.1.1.1/", false},
  };
  for (const auto& u : urls) EXPECT_EQ(scope.permits(u.url), u.permitted) << u.url;
}

TEST(AppConfig, TestServiceOnlyOnLoopbackWithAPort) {
  // Each entry misses one requirement: plain http, a port, a port within 1 to 65535, the loopback
  // address, or nothing before or after the origin. The entry with the quote matters because an
  // accepted origin is written between quotes into a page script.
  const char* refused[] = {"https://127.0.0.1:8080",
                           "http://127.0.0.1",
                           "http://127.0.0.1:0",
                           "http://127.0.0.1:70000",
                           "http://10.0.0.1:8080",
                           "http://127.0.0.1:8080/",
                           "http://user@127.0.0.1:8080",
                           "http://127.0.0.1.example.org:8080",
                           "http://127.0.0.1:8080\"});alert(1);//",
                           ""};
  for (const char* origin : refused) {
    AppContext ctx = build_app_context();
    EXPECT_FALSE(admit_test_service(ctx.config, origin)) << origin;
    EXPECT_TRUE(ctx.config.page_scripts.empty()) << origin;
  }
  AppContext ctx = build_app_context();
  ASSERT_TRUE(admit_test_service(ctx.config, "http://127.0.0.1:41234"));
  const auto* connect = ctx.config.csp.find("connect-src");
  EXPECT_EQ(connect->back(), "http://127.0.0.1:41234");
  auto scopes = ctx.config.grants.check("plugin:http|fetch", "main", "main", PageContext::Local);
  ASSERT_TRUE(scopes);
  EXPECT_TRUE((*scopes)[0]->permits("http://127.0.0.1:41234/health"));
  // Admission covers one exact port, so the neighbouring port stays refused, while the URLs
  // granted earlier keep working.
  EXPECT_FALSE((*scopes)[0]->permits("http://127.0.0.1:41235/health"));
  EXPECT_TRUE((*scopes)[0]->permits("https://api.brightfold.com/health"));
  ASSERT_EQ(ctx.config.page_scripts.size(), 1u);
  EXPECT_NE(ctx.config.page_scripts[0].find("\"http://127.0.0.1:41234\""), std::string::npos);
}

TEST(AppConfig, EmbeddedPagesServeAStartPageAndEveryAsset) {
  auto assets = embedded_assets();
  // Asset keys start with a slash, unlike the window's own "index.html".
  ASSERT_TRUE(assets->contains("/index.html"));
  for (const auto& key : assets->keys()) EXPECT_TRUE(assets->get(key)) << key;
}

}  // namespace
