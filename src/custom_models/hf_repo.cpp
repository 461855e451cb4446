/*
 * Turns what the user entered into a repository id and perhaps a file path, then asks the hub
 * which files that repository holds. parse_hf_repo strips a known host prefix, splits the rest at
 * slashes and checks the pieces; list_hf_onnx_files passes the checked id to fetch_hf_repo_tree
 * and filters the entries it returns. The host accepted in links and the address queried both come
 * from hub_base, so they agree.
 */
#include "custom_models/hf_repo.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "model_download/hub.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::custom_models {
namespace jr = core::json_read;
namespace md = model_download;

namespace {
bool repo_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Refusing empty, "." and ".." segments keeps a path from climbing out of its directory or holding
// a doubled slash, since split turns a//b into a, an empty piece and b.
bool safe_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!repo_char(c)) return false;
  return true;
}

// There is at least one piece, even for empty input, so callers may read element 0. The pieces are
// views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool ends_with_onnx(std::string_view s) {
  if (s.size() < 5) return false;
  auto tail = s.substr(s.size() - 5);
  constexpr std::string_view want = ".onnx";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = tail[i];
    // Lower-casing by hand covers ASCII alone and does not depend on the locale: .ONNX and .Onnx
    // both match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

using murmur::base::trim_unicode;

constexpr const char* kBadRepoId = "Repo id must look like org/repo";
constexpr const char* kBadFilePath =
    "That does not look like a valid path to an .onnx file in the repo";
}  // namespace

std::string hub_host_name() {
  std::string base = md::hub_base();
  for (std::string_view scheme : {"https://", "http://"})
    if (base.starts_with(scheme)) return base.substr(scheme.size());
  return base;
}

Result<void> validate_hf_repo_id(std::string_view text) {
  auto parts = split(text, '/');
  if (parts.size() != 2 || !safe_segment(parts[0]) || !safe_segment(parts[1]))
    return fail(ErrorCode::PathTraversalRejected, kBadRepoId);
  return {};
}

bool is_safe_onnx_repo_path(std::string_view path) {
  if (!ends_with_onnx(path)) return false;
  for (auto seg : split(path, '/'))
    if (!safe_segment(seg)) return false;
  return true;
}

Result<HfRepoRef> parse_hf_repo(std::string_view input) {
  std::string_view s = trim_unicode(input);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const std::string host = hub_host_name();
  std::optional<std::string_view> rest;
  for (const std::string& prefix : {"https://" + host + "/", "http://" + host + "/", host + "/"}) {
    if (s.starts_with(prefix)) {
      // rest views the caller's text, not the temporary prefix, so it stays usable after the loop.
      rest = s.substr(prefix.size());
      break;
    }
  }
  if (!rest) {
    if (auto v = validate_hf_repo_id(s); !v) return std::unexpected(v.error());
    return HfRepoRef{std::string(s), std::nullopt};
  }
  auto segs = split(*rest, '/');
  std::string repo_id(segs[0]);
  // With a single segment the id has no slash, and the check below refuses it.
  if (segs.size() > 1) repo_id += "/" + std::string(segs[1]);
  if (auto v = validate_hf_repo_id(repo_id); !v) return std::unexpected(v.error());
  // Segment 2 is read after the size is known to allow it. A /tree/ address, or a resolve or blob
  // one that stops at the revision, names the repository alone.
  if (segs.size() < 3 || (segs[2] != "resolve" && segs[2] != "blob") || segs.size() < 5)
    return HfRepoRef{repo_id, std::nullopt};
  std::string file;
  // For a/b/resolve/main/sub/x.onnx the pieces 0 to 3 are a, b, resolve and main; joining from 4
  // gives sub/x.onnx.
  for (std::size_t i = 4; i < segs.size(); ++i) {
    if (i > 4) file += '/';
    file += segs[i];
  }
  if (!is_safe_onnx_repo_path(file)) return fail(ErrorCode::PathTraversalRejected, kBadFilePath);
  return HfRepoRef{repo_id, file};
}

Result<std::vector<HfTreeEntry>> fetch_hf_repo_tree(md::HttpClient& client,
                                                    const std::string& repo_id) {
  // repo_id has passed validate_hf_repo_id, so it needs no escaping.
  const std::string url =
      fmt::format("{}/api/models/{}/tree/main?recursive=true", md::hub_base(), repo_id);
  auto got = client.get_small(url, [] { return false; });
  if (!got) return fail(ErrorCode::NetworkError, fmt::format("Network error: {}", got.error()));
  const long status = got->head.status;
  // Both statuses give one message, so a private repository and an absent one look the same to the
  // user.
  if (status == 401 || status == 404)
    return fail(ErrorCode::HfRepoNotFound,
                fmt::format("Repo '{}' not found or not public", repo_id));
  if (status < 200 || status > 299)
    return fail(ErrorCode::NetworkError, fmt::format("HuggingFace API returned HTTP {}", status));

  auto network = [](const jr::Error& e) {
    return fail(ErrorCode::NetworkError, "Network error: " + e.text());
  };
  auto doc = jr::parse(got->body);
  if (!doc) return network(doc.error());
  if (doc->kind != jr::Value::Kind::Array) return network(jr::invalid_type(*doc, "a sequence"));
  // The order of the names sets the index f used below: 0 type, 1 path, 2 size. The first two are
  // required; a missing size stays 0.
  static const jr::RecordShape kShape{
      "struct HfTreeEntry", {"type", "path", "size"}, jr::UnknownFields::Skip};
  std::vector<HfTreeEntry> entries;
  entries.reserve(doc->items.size());
  for (const auto& item : doc->items) {
    HfTreeEntry e;
    auto seen = jr::read_record(
        kShape, item, [&](std::size_t f, const jr::Value& v) -> std::expected<void, jr::Error> {
          if (f == 0) return jr::read(v, e.type);
          if (f == 1) return jr::read(v, e.path);
          return jr::read(v, e.size);
        });
    // One malformed entry fails the whole listing instead of being dropped from it.
    if (!seen) return network(seen.error());
    if (auto r = jr::require(kShape, item, *seen, {0, 1}); !r) return network(r.error());
    entries.push_back(std::move(e));
  }
  return entries;
}

// The result points into entries, so it is valid while that vector lives unchanged. The match is
// exact, case included, and directories do not count; null means no such file.
const HfTreeEntry* find_hf_tree_file(const std::vector<HfTreeEntry>& entries,
                                     std::string_view path) {
  for (const auto& e : entries)
    if (e.type == "file" && e.path == path) return &e;
  return nullptr;
}

Result<nlohmann::ordered_json> list_hf_onnx_files(const std::string& url) {
  auto ref = parse_hf_repo(url);
  if (!ref) return std::unexpected(ref.error());
  auto client = md::HttpClient::create();
  if (!client)
    return fail(ErrorCode::NetworkError, fmt::format("Network error: {}", client.error()));
  auto tree = fetch_hf_repo_tree(**client, ref->repo_id);
  if (!tree) return std::unexpected(tree.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : *tree) {
    if (e.type != "file" || !ends_with_onnx(e.path)) continue;
    if (ref->file_path && e.path != *ref->file_path) continue;
    // Pairs that start with a string make a JSON object here, not an array of arrays.
    out.push_back({{"path", e.path}, {"sizeBytes", e.size}});
    // A link to one file has its answer after the first match.
    if (ref->file_path) break;
  }
  if (out.empty()) {
    if (ref->file_path)
      return fail(ErrorCode::HfRepoNotFound,
                  fmt::format("Repo '{}' has no file at '{}'", ref->repo_id, *ref->file_path));
    return fail(ErrorCode::HfRepoNotFound,
                fmt::format("Repo '{}' has no .onnx model file", ref->repo_id));
  }
  return out;
}

}  // namespace murmurline::custom_models
