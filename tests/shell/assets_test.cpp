/*
 * Looks up request paths in a table of Brotli-packed site files and serves them with a content
 * security policy. Lookup turns a path into a key through a chain of fallbacks; serving then
 * unpacks the bytes and, for HTML pages, adds script hashes and nonces to the policy. Most tests
 * share one site built from a fixture table, while the decoding failure test brings a small table
 * of its own.
 */
#include "murmur_shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

// Declared outside the unnamed namespace: inside it the function would get internal linkage and
// could not match an external definition.
murmur::shell::EmbeddedTable shell_fixture_site_table();

namespace {
using namespace murmur::shell;

const Assets& site() {
  static Assets a(shell_fixture_site_table());
  return a;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // The 32 digest bytes become 44 base64 characters plus a terminating zero, which fits in 64; n
  // is 44, without the zero. The single quotes added below belong to the policy syntax.
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

Csp policy() {
  return Csp::parse(
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline' "
      "https://fonts.example; img-src 'self' data:");
}

// After an exact miss the order is path.html, path/index.html, then the start page, with one debug
// line per step tried. /docs/ loses its trailing slash, misses /docs.html and stops at
// /docs/index.html, so it logs two lines. Query and fragment are cut off, %6F decodes to o, and
// the invalid bytes ff and fe each become the replacement character U+FFFD.
TEST(AssetLookup, FollowsTheChainFromKeyToStartPage) {
  struct Case {
    const char* path;
    const char* key;
    std::vector<std::string> debug;
  } cases[] = {
      {"/index.html", "/index.html", {}},
      {"/", "/index.html", {}},
      {"", "/index.html", {}},
      {"/index.html?x=1#top", "/index.html", {}},
      {"/about", "/about.html", {"Asset `/about` not found; fallback to /about.html"}},
      {"/docs/",
       "/docs/index.html",
       {"Asset `/docs` not found; fallback to /docs.html",
        "Asset `/docs` not found; fallback to /docs/index.html"}},
      {"/settings",
       "/index.html",
       {"Asset `/settings` not found; fallback to /settings.html",
        "Asset `/settings` not found; fallback to /settings/index.html",
        "Asset `/settings` not found; fallback to index.html"}},
      {"/images/ic%6Fn.png", "/images/icon.png", {}},
      {"/%ff%fe",
       "/index.html",
       {"Asset `/\xEF\xBF\xBD\xEF\xBF\xBD` not found; fallback to /\xEF\xBF\xBD\xEF\xBF\xBD.html",
        "Asset `/\xEF\xBF\xBD\xEF\xBF\xBD` not found; fallback to "
        "/\xEF\xBF\xBD\xEF\xBF\xBD/index.html",
        "Asset `/\xEF\xBF\xBD\xEF\xBF\xBD` not found; fallback to index.html"}},
      {"//index.html", "/index.html", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(resolve_asset_key(site(), c.path, [&](const std::string& l) { lines.push_back(l); }),
              c.key)
        << c.path;
    EXPECT_EQ(lines, c.debug) << c.path;
  }
}

TEST(AssetLookup, DecodesEveryAssetAndSharesIdenticalStreams) {
  for (const auto& key : site().keys()) EXPECT_TRUE(site().get(key)) << key;
  EXPECT_EQ(site().get("/favicon.png"), site().get("/images/icon.png"));
  EXPECT_EQ(site().get("/version.json"), std::string(R"({"version":"1788692550328"})"));
  EXPECT_FALSE(site().get("/Index.html"));  // exact, case-sensitive keys
}

TEST(AssetServing, HtmlPolicyListsTheHashOfEveryServedScript) {
  AssetServerOptions opt{policy()};
  ServedAsset page = serve_asset(site(), "/", opt);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_TRUE(page.csp);
  Csp served = Csp::parse(*page.csp);
  const auto* script_src = served.find("script-src");
  ASSERT_TRUE(script_src);
  ASSERT_GE(script_src->size(), 2u);
  EXPECT_EQ((*script_src)[0], "'self'");
  EXPECT_EQ((*script_src)[1], "'unsafe-inline'");
  auto listed = [&](const std::string& h) {
    return std::find(script_src->begin(), script_src->end(), h) != script_src->end();
  };
  // Every script file, hashed from the bytes the scheme actually serves.
  for (const auto& key : site().keys()) {
    if (!key.ends_with(".js")) continue;
    ServedAsset js = serve_asset(site(), key, opt);
    EXPECT_EQ(js.content_type, "text/javascript");
    EXPECT_FALSE(js.csp);
    EXPECT_TRUE(listed(sha256_source(js.body))) << key;
  }
  // And the two inline scripts of the page, exactly the text between their tags.
  EXPECT_TRUE(listed(sha256_source("window.first = 1;")));
  // Whitespace counts: the newlines and indentation between the tags are part of the hashed text,
  // so a trimmed script would not match.
  EXPECT_TRUE(listed(sha256_source("\n  window.second = 2;\n")));
  // Two sources from policy(), two inline scripts and two script files; a hash listed twice or an
  // extra source would break the sum.
  EXPECT_EQ(script_src->size(), 2u + 2u + 2u);
  // style-src is exempt: unchanged, and its nonce placeholder stays in the page.
  EXPECT_EQ(*served.find("style-src"), (*policy().find("style-src")));
  EXPECT_NE(page.body.find("__MURMUR_STYLE_NONCE__"), std::string::npos);
  EXPECT_EQ(page.body.find("nonce-"), std::string::npos);
}

TEST(AssetServing, ScriptNoncePlaceholdersBecomeFreshNonces) {
  AssetServerOptions opt{policy()};
  ServedAsset a = serve_asset(site(), "/docs/", opt);
  ServedAsset b = serve_asset(site(), "/docs/", opt);
  ASSERT_TRUE(a.csp && b.csp);
  EXPECT_EQ(a.body.find("__MURMUR_SCRIPT_NONCE__"), std::string::npos);
  auto nonce_of = [](const std::string& csp) {
    // The marker 'nonce- is 7 characters long. For 'nonce-abc' at p = 0 the closing quote is at
    // 10, so the length is 10 - 0 - 7 = 3.
    auto p = csp.find("'nonce-");
    return p == std::string::npos ? std::string()
                                  : csp.substr(p + 7, csp.find('\'', p + 7) - p - 7);
  };
  std::string na = nonce_of(*a.csp);
  ASSERT_FALSE(na.empty());
  EXPECT_NE(a.body.find("nonce=\"" + na + "\""), std::string::npos);
  EXPECT_NE(na, nonce_of(*b.csp));
}

TEST(AssetServing, ContentTypesAndAPolicyWithoutScriptSrc) {
  AssetServerOptions opt{Csp::parse("default-src 'self'")};
  EXPECT_EQ(serve_asset(site(), "/images/logo.svg", opt).content_type, "image/svg+xml");
  EXPECT_EQ(serve_asset(site(), "/favicon.png", opt).content_type, "image/png");
  EXPECT_EQ(serve_asset(site(), "/version.json", opt).content_type, "application/json");
  ServedAsset page = serve_asset(site(), "/about", opt);
  ASSERT_TRUE(page.csp);
  // The page-wide script hashes still go in: script-src is created with 'self' first.
  EXPECT_TRUE(page.csp->starts_with("default-src 'self'; script-src 'self' 'sha256-")) << *page.csp;
}

TEST(AssetServing, AStreamThatDoesNotDecodeIsAPlain500) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  // A valid stream of "<p>x</p>" for the start page.
  std::string html = "<p>x</p>";
  // Static because the static table below keeps a pointer into this buffer. The encoder reads n as
  // the room available, 64, and overwrites it with the packed size, so the table must be set up
  // after the call.
  static std::string packed(64, '\0');
  std::size_t n = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, html.size(),
                                    reinterpret_cast<const uint8_t*>(html.data()), &n,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  static const EmbeddedAsset table[] = {
      {"/broken.js", garbage, sizeof garbage},
      {"/index.html", reinterpret_cast<const unsigned char*>(packed.data()), n},
  };
  Assets assets(EmbeddedTable{table, {}, {}});
  // The key exists, so lookup does not fall back to the start page and the failure shows as a 500
  // rather than as other content.
  ServedAsset r = serve_asset(assets, "/broken.js", AssetServerOptions{policy()});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_TRUE(r.body.starts_with("brotli: ")) << r.body;
  EXPECT_EQ(serve_asset(assets, "/elsewhere", AssetServerOptions{policy()}).body, html);
}

TEST(CspText, ParsesAndWritesDirectivesInOrder) {
  // Extra spaces and the empty directive between two semicolons vanish in the written form, and
  // separators become uniform.
  Csp c = Csp::parse("  default-src 'self'  https://a.example;script-src 'self';; img-src data: ");
  EXPECT_EQ(c.to_string(),
            "default-src 'self' https://a.example; script-src 'self'; img-src data:");
}

}  // namespace
