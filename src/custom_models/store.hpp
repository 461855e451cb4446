#pragma once
// The store of imported ("bring your own") ONNX models.
//
// Layout: <cache>/murmurline/custom-models/<slug>[-N]/ holding model.onnx, an optional
// external-data companion, optional tokenizer.json / config.json, "*.partial" files of an
// unfinished repository import, and meta.json, written last. A directory without meta.json
// is not an imported model.
//
// Every custom-model failure reaches the pages as the compact JSON text of CustomModelError
// ({"code":"...","message":"..."}).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmur_base/text.hpp"

namespace murmurline::custom_models {

inline constexpr const char* kLogTarget = "murmurline_lib::commands::custom_model";
inline constexpr std::uint64_t kMaxModelBytes = 8589934592ull;  // 8 GiB
inline constexpr const char* kMetaFile = "meta.json";
inline constexpr const char* kModelFile = "model.onnx";
inline constexpr const char* kCompanionFile = "model.onnx.data";

enum class ErrorCode {
  UnsupportedFormat,
  FileTooLarge,
  CorruptOrInvalid,
  SymlinkRejected,
  HfRepoAmbiguous,
  HfRepoNotFound,
  NetworkError,
  PathTraversalRejected,
  NotImported,
  DuplicateSource,
  DownloadInProgress,
  Internal,
};
std::string_view error_code_name(ErrorCode code);

struct CustomModelError {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  // The user cancelled the download (set where the fetch stopped for the cancel flag): the code
  // and the text stay those of the failure, and the command's reply is of kind "cancelled"
  // (core::CommandError).
  bool cancelled = false;
  bool operator==(const CustomModelError& o) const {
    return code == o.code && message == o.message;
  }
};

template <class T>
using Result = std::expected<T, CustomModelError>;

inline std::unexpected<CustomModelError> fail(ErrorCode code, std::string message) {
  return std::unexpected(CustomModelError{code, std::move(message)});
}

// {"code":"<wire name>","message":"<message>"}
std::string custom_model_error_to_json(const CustomModelError& error);

// "<strerror> (os error N)" — the text of every file-system failure in these messages.
std::string system_error_text(const std::error_code& ec);
inline std::string system_error_text(int err) { return murmur::base::os_error_text(err); }
// Internal with the system error text.
CustomModelError custom_model_io_error(const std::error_code& ec);

// Path text as the pages see it: invalid UTF-8 bytes become U+FFFD.
std::string path_text(const std::filesystem::path& p);
std::string utf8_lossy(std::string_view bytes);

struct CustomModelInfo {
  std::string name;
  std::string format;
  std::uint64_t size_bytes = 0;
  std::string source;  // "file", or the repository id
  std::string original_filename;
  std::string imported_at;
  bool is_loadable = false;
  std::optional<std::string> source_path;
  bool operator==(const CustomModelInfo&) const = default;
};

nlohmann::ordered_json info_to_json(const CustomModelInfo& info);
// One line, no spaces between tokens.
std::string info_compact_text(const CustomModelInfo& info);
// meta.json: pretty-printed with two-space indent, no final line break.
std::string info_file_text(const CustomModelInfo& info);
// Strict reading of meta.json; the error is the reader's text with its position.
std::expected<CustomModelInfo, std::string> parse_custom_model_info(std::string_view text);

// Now in UTC, RFC 3339 with 0, 3, 6 or 9 fraction digits and "+00:00".
std::string rfc3339_utc_now();
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

struct CustomModelListEntry {
  CustomModelInfo info;
  std::string path;
};

// <cache>/murmurline/custom-models; not created. Internal "No cache directory available".
Result<std::filesystem::path> custom_models_root();

// Directory name for a display name: [A-Za-z0-9_] kept, runs of anything else one "-",
// at most 64 characters, never empty ("custom-model").
std::string custom_model_dir_slug(std::string_view name);

// Proves that `path` names a directory directly inside the root (not a link, not the root,
// not deeper); returns its canonical path.
Result<std::filesystem::path> resolve_custom_model_dir(const std::string& path);

// Deletes a proven model directory with everything in it; a missing path succeeds.
Result<void> remove_custom_model_dir(const std::string& path);

// Imported models (directories with a readable meta.json), in listing order.
std::vector<CustomModelListEntry> read_custom_model_entries();

// Writes meta.json (atomically) and records the model in the settings' four custom keys.
// `model` is left alone.
Result<void> write_custom_model_meta(const std::filesystem::path& dir, const CustomModelInfo& info,
                                     const std::optional<std::string>& url);

// Creates `root/<slug>` or, when taken, `root/<slug>-2`, `-3`, ... with an exclusive mkdir, so
// two imports never share a directory. `take_over(dir)` may accept an existing directory.
Result<std::filesystem::path> claim_custom_model_dir(
    std::string_view display_name,
    const std::function<bool(const std::filesystem::path&)>& take_over = {});

}  // namespace murmurline::custom_models
