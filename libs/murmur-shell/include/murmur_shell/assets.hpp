#pragma once
// Embedded page assets and the content-security policy of the pages they serve.
//
// The build compresses every file of the pages' output folder with Brotli into a static
// table (tools/embed_assets.cpp writes it) together with the SHA-256 hash sources of every
// script it serves: one per ".js" file and, per HTML page, one per inline script.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmur::shell {

struct EmbeddedAsset {
  std::string_view key;  // "/index.html"
  const unsigned char* data;
  std::size_t size;  // stored (compressed) size
};

struct EmbeddedPageHashes {
  std::string_view page;                     // "/index.html"
  std::span<const std::string_view> hashes;  // "'sha256-...'"
};

struct EmbeddedTable {
  std::span<const EmbeddedAsset> assets;            // sorted by key
  std::span<const std::string_view> script_hashes;  // one per ".js" asset
  std::span<const EmbeddedPageHashes> page_hashes;
};

// A policy: directives in order, each with its sources in order.
struct Csp {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;

  static Csp parse(std::string_view text);  // "a b c; d e"
  std::string to_string() const;            // directives joined by "; "
  std::vector<std::string>* find(std::string_view directive);
  const std::vector<std::string>* find(std::string_view directive) const;
};

// Decodes one Brotli stream; an error text when it does not decode.
std::expected<std::string, std::string> brotli_decode(const unsigned char* data, std::size_t size);

class Assets {
 public:
  explicit Assets(EmbeddedTable table) : table_(table) {}
  // The decoded bytes of exactly `key`, decoded afresh on every call.
  std::optional<std::string> get(std::string_view key) const;
  // Same, but a stream that does not decode is an error rather than "absent".
  std::optional<std::expected<std::string, std::string>> try_get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Page-wide script hashes plus the page's own inline-script hashes.
  std::vector<std::string> script_hashes(std::string_view page_key) const;
  std::vector<std::string> keys() const;

 private:
  const EmbeddedAsset* find(std::string_view key) const;
  EmbeddedTable table_;
};

// Turns a request path (everything after scheme and host) into the asset key to serve,
// walking the chain key, key + ".html", key + "/index.html", "/index.html". `debug` receives
// the fallback lines.
std::string resolve_asset_key(const Assets& assets, std::string_view path_and_query,
                              const std::function<void(const std::string&)>& debug = {});

// Percent-decodes `s`; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_utf8(std::string_view s);
std::string sanitize_utf8(std::string_view s);

std::string content_type_for(std::string_view key);

struct ServedAsset {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // set for HTML pages
};

// The whole handling of one request: lookup chain, decode, and for HTML pages the policy
// with `script-src` extended by the script hashes (and nonces for the placeholder token)
// while the directives in `frozen` (here "style-src") stay untouched.
struct AssetServerOptions {
  Csp csp;
  std::vector<std::string> frozen_directives{"style-src"};
  std::function<void(const std::string&)> debug;
};
ServedAsset serve_asset(const Assets& assets, std::string_view path_and_query,
                        const AssetServerOptions& options);

inline constexpr std::string_view kScriptNoncePlaceholder = "__MURMUR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__MURMUR_STYLE_NONCE__";

}  // namespace murmur::shell
