#pragma once
// What the user typed into the repository import dialog, and the hub's tree listing of a
// repository ("GET {hub}/api/models/{repo}/tree/main?recursive=true").
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "custom_models/store.hpp"
#include "model_download/http_client.hpp"

namespace murmurline::custom_models {

struct HfRepoRef {
  std::string repo_id;
  std::optional<std::string> file_path;
  bool operator==(const HfRepoRef&) const = default;
};

struct HfTreeEntry {
  std::string type;
  std::string path;
  std::uint64_t size = 0;
};

// Host part of the hub's base address ("huggingface.co").
std::string hub_host_name();

// "account/name", each of [A-Za-z0-9._-], neither "." nor "..".
Result<void> validate_hf_repo_id(std::string_view text);
// A path inside a repository: "/"-separated segments of [A-Za-z0-9._-], none "." or "..",
// ending in ".onnx" (any case).
bool is_safe_onnx_repo_path(std::string_view path);

// A bare id, or a hub address ("https://{host}/a/b", "/tree/...", "/resolve/{rev}/{path}",
// "/blob/{rev}/{path}").
Result<HfRepoRef> parse_hf_repo(std::string_view input);

Result<std::vector<HfTreeEntry>> fetch_hf_repo_tree(model_download::HttpClient& client,
                                                    const std::string& repo_id);
const HfTreeEntry* find_hf_tree_file(const std::vector<HfTreeEntry>& entries,
                                     std::string_view path);

// Command list_hf_onnx_files(url): [{"path", "sizeBytes"}, ...], never empty.
Result<nlohmann::ordered_json> list_hf_onnx_files(const std::string& url);

}  // namespace murmurline::custom_models
