// Build tool: turns a folder of page files into a C++ source with a Brotli-compressed asset
// table and the CSP hash sources of every script that will be served.
//
//   murmur_embed_assets <folder> <output.cpp> <function name> [<fallback folder>]
//
// The function is defined as `murmur::shell::EmbeddedTable <name>()`. When <folder> has no
// index.html the fallback folder is used instead. The output is only rewritten when it
// changes, so an unchanged folder does not rebuild anything.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "murmur_base/base64.hpp"
#include "murmur_base/text.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_source(const std::string& bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return "'sha256-" +
         murmur::base::base64_encode(std::string_view(reinterpret_cast<const char*>(md), len)) +
         "'";
}

std::string brotli(const std::string& in) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

// The text of every inline <script> element (one without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = murmur::base::ascii_lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    char next = pos + 7 < low.size() ? low[pos + 7] : '\0';
    if (!(next == '>' || std::isspace(static_cast<unsigned char>(next)))) {
      pos += 7;
      continue;
    }
    std::size_t open_end = low.find('>', pos);
    if (open_end == std::string::npos) break;
    std::string tag = low.substr(pos, open_end - pos);
    std::size_t close = low.find("</script", open_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 3)) {
      char before = s > 0 ? tag[s - 1] : ' ';
      std::size_t after = s + 3;
      while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) ++after;
      if (std::isspace(static_cast<unsigned char>(before)) && after < tag.size() &&
          tag[after] == '=')
        has_src = true;
    }
    if (!has_src) {
      std::string body = html.substr(open_end + 1, close - open_end - 1);
      if (!body.empty()) out.push_back(body);
    }
    pos = close + 8;
  }
  return out;
}

void write_literal(std::ostream& os, const std::string& bytes) {
  os << '"';
  int col = 0;
  for (unsigned char c : bytes) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    os << buf;
    if (++col == 40) {
      os << "\"\n\"";
      col = 0;
    }
  }
  os << '"';
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr
        << "usage: murmur_embed_assets <folder> <output.cpp> <function> [<fallback folder>]\n";
    return 2;
  }
  fs::path dir = argv[1];
  if (!fs::exists(dir / "index.html") && argc > 4) dir = argv[4];
  if (!fs::exists(dir / "index.html")) {
    std::cerr << "murmur_embed_assets: no index.html in " << dir << "\n";
    return 1;
  }
  std::map<std::string, fs::path> files;  // key -> file, sorted by key
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), dir).generic_string();
    files[key] = e.path();
  }

  // Nothing changed since the last run (same names, sizes and times): keep the output as is.
  std::ostringstream sig;
  sig << dir.generic_string();
  for (auto& [key, path] : files)
    sig << '|' << key << ':' << fs::file_size(path) << ':'
        << fs::last_write_time(path).time_since_epoch().count();
  std::string stamp = "// stamp " + std::to_string(std::hash<std::string>{}(sig.str())) + "\n";
  fs::path out = argv[2];
  if (fs::exists(out)) {
    std::ifstream in(out);
    std::string first;
    std::getline(in, first);
    if (first + "\n" == stamp) return 0;
  }

  std::ostringstream os;
  os << stamp << "// Generated by murmur_embed_assets from " << dir.generic_string()
     << ". Do not edit.\n"
     << "#include \"murmur_shell/assets.hpp\"\n\nnamespace {\n";
  std::map<std::string, std::string> stream_names;  // compressed bytes -> array name
  std::vector<std::pair<std::string, std::string>> table;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  for (auto& [key, path] : files) {
    std::string raw = read_file(path);
    std::string packed = brotli(raw);
    auto it = stream_names.find(packed);
    if (it == stream_names.end()) {
      std::string name = "kStream" + std::to_string(stream_names.size());
      os << "constexpr char " << name << "[] = ";
      write_literal(os, packed);
      os << ";\n";
      it = stream_names.emplace(packed, name).first;
    }
    table.emplace_back(key, it->second);
    std::string low = murmur::base::ascii_lower(key);
    if (low.ends_with(".js") || low.ends_with(".mjs")) script_hashes.push_back(sha256_source(raw));
    if (low.ends_with(".html")) {
      std::vector<std::string> hs;
      for (auto& s : inline_scripts(raw)) hs.push_back(sha256_source(s));
      if (!hs.empty()) page_hashes.emplace_back(key, hs);
    }
  }
  os << "\nconst murmur::shell::EmbeddedAsset kAssets[] = {\n";
  for (auto& [key, name] : table)
    os << "    {\"" << escape(key) << "\", reinterpret_cast<const unsigned char*>(" << name
       << "), sizeof " << name << " - 1},\n";
  os << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (auto& h : script_hashes) os << "    \"" << h << "\",\n";
  if (script_hashes.empty()) os << "    \"\",\n";
  os << "};\n";
  for (std::size_t i = 0; i < page_hashes.size(); ++i) {
    os << "constexpr std::string_view kPage" << i << "[] = {\n";
    for (auto& h : page_hashes[i].second) os << "    \"" << h << "\",\n";
    os << "};\n";
  }
  os << "const murmur::shell::EmbeddedPageHashes kPages[] = {\n";
  for (std::size_t i = 0; i < page_hashes.size(); ++i)
    os << "    {\"" << escape(page_hashes[i].first) << "\", kPage" << i << "},\n";
  if (page_hashes.empty()) os << "    {\"\", {}},\n";
  os << "};\n}  // namespace\n\n"
     << "murmur::shell::EmbeddedTable " << argv[3] << "() {\n"
     << "  return {kAssets, std::span<const std::string_view>(kScriptHashes, "
     << script_hashes.size() << "), std::span<const murmur::shell::EmbeddedPageHashes>(kPages, "
     << page_hashes.size() << ")};\n}\n";

  std::string text = os.str();
  if (fs::exists(out) && read_file(out) == text) return 0;
  fs::create_directories(out.parent_path());
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << text;
    if (!f) {
      std::cerr << "cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out);
  return 0;
}
