/*
 * Turns the path of a page request into a complete reply from a table of Brotli-compressed assets.
 * serve_asset leads: the path is resolved to a table key, the entry is found and decompressed, and
 * its content type is set. HTML pages then get fresh nonces in place of their placeholders, and
 * the same nonces, with the table's script hashes, go into a copy of the policy made for that
 * reply. Lookup is a binary search, so the table has to be sorted by key. No state is kept between
 * requests.
 */
#include "murmur_shell/assets.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <memory>

#include "murmur_base/utf8.hpp"

namespace murmur::shell {

// ---- policy text ----

Csp Csp::parse(std::string_view text) {
  // Repeated directives are merged in order: "img-src a; img-src b" gives one img-src with a and
  // b. A directive without sources is kept with an empty list.
  Csp csp;
  while (!text.empty()) {
    auto semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    // The last part has no semicolon after it, so the rest becomes empty and the loop ends.
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < part.size() && part[j] != ' ' && part[j] != '\t') ++j;
      if (j > i) words.emplace_back(part.substr(i, j - i));
      i = j;
    }
    // Empty parts, as from ";;" or a closing semicolon, leave no words and are skipped.
    if (words.empty()) continue;
    std::string name = words.front();
    words.erase(words.begin());
    if (auto* existing = csp.find(name)) {
      existing->insert(existing->end(), words.begin(), words.end());
    } else {
      csp.directives.emplace_back(std::move(name), std::move(words));
    }
  }
  return csp;
}

std::string Csp::to_string() const {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// The pointer leads into the directives vector, so adding a directive may invalidate it. Names are
// compared exactly, case included.
std::vector<std::string>* Csp::find(std::string_view directive) {
  for (auto& [name, sources] : directives)
    if (name == directive) return &sources;
  return nullptr;
}

const std::vector<std::string>* Csp::find(std::string_view directive) const {
  for (const auto& [name, sources] : directives)
    if (name == directive) return &sources;
  return nullptr;
}

// ---- Brotli ----

std::expected<std::string, std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::unexpected(std::string("brotli: out of memory"));
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buf;
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  for (;;) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // Output is taken before the result is looked at, since the final successful round can carry
    // bytes as well.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // An entry must be exactly one stream; bytes left over count as damage.
      if (avail_in != 0) return std::unexpected(std::string("brotli: trailing bytes after stream"));
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was handed over at the start, so a wish for more means that it was cut
    // short.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected(std::string("brotli: truncated stream"));
    return std::unexpected(std::string("brotli: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
  }
}

// ---- asset table ----

const EmbeddedAsset* Assets::find(std::string_view key) const {
  // This gives the first key not less than the wanted one, which may be a larger key or the end,
  // hence the check below.
  auto it = std::lower_bound(table_.assets.begin(), table_.assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == table_.assets.end() || it->key != key) return nullptr;
  return &*it;
}

bool Assets::contains(std::string_view key) const { return find(key) != nullptr; }

// There are three outcomes: no value for an unknown key, an inner error for an entry that fails to
// decompress, or the decompressed bytes.
std::optional<std::expected<std::string, std::string>> Assets::try_get(std::string_view key) const {
  const EmbeddedAsset* a = find(key);
  if (!a) return std::nullopt;
  return brotli_decode(a->data, a->size);
}

// An unknown key and a damaged entry look the same here; try_get tells them apart.
std::optional<std::string> Assets::get(std::string_view key) const {
  auto r = try_get(key);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

std::vector<std::string> Assets::script_hashes(std::string_view page_key) const {
  // The hashes shared by all pages come first, then those listed for this page. Several entries
  // for one page add up.
  std::vector<std::string> out(table_.script_hashes.begin(), table_.script_hashes.end());
  for (const auto& p : table_.page_hashes)
    if (p.page == page_key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

std::vector<std::string> Assets::keys() const {
  std::vector<std::string> out;
  for (const auto& a : table_.assets) out.emplace_back(a.key);
  return out;
}

// ---- paths ----

std::string sanitize_utf8(std::string_view s) { return murmur::base::lossy_utf8(s); }

std::string percent_decode_utf8(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. "%41" becomes "A" (4 * 16 + 1 = 65), while "%4" at the
    // end and "%zz" stay as they are.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += s[i];
  }
  // UTF-8 is repaired only once all bytes are decoded, because one character may span several
  // escapes, as in "%C3%A9".
  return sanitize_utf8(raw);
}

// For "/about/?x=1" the name is "about", and the keys tried are "/about", "/about.html" and
// "/about/index.html", then the index page.
std::string resolve_asset_key(const Assets& assets, std::string_view path,
                              const std::function<void(const std::string&)>& debug) {
  // The query is cut before decoding, so an escaped "%3F" remains part of the name.
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = percent_decode_utf8(path);
  if (name.empty()) {
    name = "index.html";
  } else if (name.front() == '/') {
    name.erase(0, 1);
  }
  // A name that still has a slash in front keeps it, so "//a" and "/a" both give the key "/a".
  std::string key = name.starts_with('/') ? name : "/" + name;
  if (assets.contains(key)) return key;
  if (debug) debug("Asset `" + key + "` not found; fallback to " + key + ".html");
  if (assets.contains(key + ".html")) return key + ".html";
  if (debug) debug("Asset `" + key + "` not found; fallback to " + key + "/index.html");
  if (assets.contains(key + "/index.html")) return key + "/index.html";
  if (debug) debug("Asset `" + key + "` not found; fallback to index.html");
  // This last fallback is returned without a lookup; if the table lacks it, serve_asset answers
  // 500.
  return "/index.html";
}

std::string content_type_for(std::string_view key) {
  // The last dot of the whole key counts, even one in a directory: "/v1.2/readme" gives
  // "2/readme", which matches no type below.
  auto dot = key.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(key.substr(dot + 1));
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"json", "application/json"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
  };
  for (auto [e, t] : kTypes)
    if (ext == e) return std::string(t);
  return "application/octet-stream";
}

namespace {
std::uint64_t secure_random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until all
  // eight are filled.
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return v;
}

// Each occurrence gets a nonce of its own. The page receives the bare number, and out the quoted
// form that a policy's source list needs.
void replace_all_nonces(std::string& html, std::string_view token, std::vector<std::string>& out) {
  std::size_t pos = 0;
  while ((pos = html.find(token, pos)) != std::string::npos) {
    std::string nonce = std::to_string(secure_random_u64());
    html.replace(pos, token.size(), nonce);
    // The search resumes behind the inserted digits, so replaced text is not scanned again.
    pos += nonce.size();
    out.push_back("'nonce-" + nonce + "'");
  }
}
}  // namespace

ServedAsset serve_asset(const Assets& assets, std::string_view path,
                        const AssetServerOptions& opt) {
  std::string key = resolve_asset_key(assets, path, opt.debug);
  ServedAsset out;
  auto bytes = assets.try_get(key);
  // Either the key is missing or its data does not decompress; the body says which.
  if (!bytes || !*bytes) {
    out.status = 500;
    out.content_type = "text/plain";
    out.body = bytes ? bytes->error() : "asset " + key + " is missing from the table";
    return out;
  }
  out.content_type = content_type_for(key);
  // Other assets leave here unchanged and without a policy.
  if (!key.ends_with(".html")) {
    out.body = std::move(**bytes);
    return out;
  }
  out.content_type = "text/html";
  std::string html = sanitize_utf8(**bytes);
  // The copy keeps one reply's nonces out of the configured policy and so out of later replies.
  Csp csp = opt.csp;
  // A frozen directive stays as configured, and its placeholders stay in the page, since a nonce
  // missing from the policy would be of no use.
  auto frozen = [&](std::string_view d) {
    return std::find(opt.frozen_directives.begin(), opt.frozen_directives.end(), d) !=
           opt.frozen_directives.end();
  };
  std::vector<std::string> hashes = assets.script_hashes(key);
  std::vector<std::string> nonces;
  if (!frozen("script-src")) {
    replace_all_nonces(html, kScriptNoncePlaceholder, nonces);
    // A script-src replaces default-src for scripts in the browser, so one is created only when
    // there is something to add.
    if (!nonces.empty() || !hashes.empty()) {
      auto* src = csp.find("script-src");
      if (!src) {
        csp.directives.emplace_back("script-src", std::vector<std::string>{});
        // The pointer is taken after the insertion, which may have moved the vector's elements.
        src = &csp.directives.back().second;
      }
      if (std::find(src->begin(), src->end(), "'self'") == src->end()) src->push_back("'self'");
      src->insert(src->end(), nonces.begin(), nonces.end());
      src->insert(src->end(), hashes.begin(), hashes.end());
    }
  }
  if (!frozen("style-src")) {
    std::vector<std::string> style_nonces;
    replace_all_nonces(html, kStyleNoncePlaceholder, style_nonces);
    // Styles follow the same steps as scripts, but with nonces alone, as the table's hashes are
    // for scripts.
    if (!style_nonces.empty()) {
      auto* src = csp.find("style-src");
      if (!src) {
        csp.directives.emplace_back("style-src", std::vector<std::string>{});
        src = &csp.directives.back().second;
      }
      if (std::find(src->begin(), src->end(), "'self'") == src->end()) src->push_back("'self'");
      src->insert(src->end(), style_nonces.begin(), style_nonces.end());
    }
  }
  out.body = std::move(html);
  // An empty policy leaves csp unset, and the reply then goes out without the header.
  if (!csp.directives.empty()) out.csp = csp.to_string();
  return out;
}

}  // namespace murmur::shell
