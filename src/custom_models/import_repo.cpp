#include "custom_models/import_repo.hpp"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "core/events.hpp"
#include "core/log.hpp"
#include "custom_models/byo_validator.hpp"
#include "custom_models/hf_repo.hpp"
#include "model_download/download_lock.hpp"
#include "model_download/downloader.hpp"
#include "model_download/hub.hpp"
#include "model_download/progress.hpp"
#include "transcription_dispatch/debug_log.hpp"

namespace murmurline::custom_models {
namespace fs = std::filesystem;
namespace md = model_download;

namespace {
std::atomic<std::uint64_t> g_limit{kMaxModelBytes};
constexpr std::uint64_t kMaxSideFileBytes = 512ull << 20;

std::string read_small(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return {};
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < 4096) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string last_segment(std::string_view s) {
  auto pos = s.rfind('/');
  return std::string(pos == std::string_view::npos ? s : s.substr(pos + 1));
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(s);
}

// One import in progress: what the tree listed for it, where it goes, and the bytes so far.
struct Import {
  md::HttpClient& client;
  const std::string& repo_id;
  const HfTreeEntry& model;
  const HfTreeEntry* companion;  // the model's external-data file, when the tree lists one
  std::uint64_t limit;
  std::uint64_t total;  // model and companion, as listed
  std::string display_name;
  fs::path dir;
  std::uint64_t downloaded = 0;

  std::uint64_t files() const { return companion ? 2 : 1; }
  std::string companion_name() const {
    return companion ? last_segment(companion->path) : std::string();
  }
};

Result<void> refuse_duplicate(const std::string& repo_id) {
  for (const auto& entry : read_custom_model_entries()) {
    if (entry.info.source == repo_id)
      return fail(ErrorCode::DuplicateSource,
                  fmt::format("Already imported as '{}'", entry.info.name));
  }
  return {};
}

// A new directory, or the unfinished one of an earlier import of the same files, marked with
// what this import downloads.
Result<fs::path> claim_import_dir(const Import& im) {
  const std::string marker = fmt::format("{}\n{}\n{}\n{}\n", im.repo_id, im.model.path,
                                         im.model.size, im.companion ? im.companion->size : 0);
  auto dir = claim_custom_model_dir(im.display_name, [&](const fs::path& candidate) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec) || fs::is_symlink(fs::symlink_status(candidate, ec)))
      return false;
    if (fs::exists(candidate / kMetaFile, ec) || ec) return false;
    return read_small(candidate / kImportSourceFile) == marker;
  });
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (!fs::exists(*dir / kImportSourceFile, ec)) {
    FILE* f = std::fopen((*dir / kImportSourceFile).c_str(), "wb");
    if (!f) return fail(ErrorCode::Internal, system_error_text(errno));
    std::fwrite(marker.data(), 1, marker.size(), f);
    std::fclose(f);
  }
  return *dir;
}

void emit_download_start(const Import& im) {
  nlohmann::ordered_json start;
  start["model_id"] = "custom";
  start["display_name"] = im.display_name;
  start["expected_size_mb"] = im.total / 1000000;
  const std::string dir_name = im.dir.filename().native();
  start["model_dir_name"] = utf8_lossy(dir_name) == dir_name ? dir_name : std::string();
  core::events::emit("model-download-start", nlohmann::json(start));
}

// The model and its companion. A failure removes the directory, unless the user cancelled:
// then it stays for a resume.
Result<void> download_model_files(Import& im) {
  // The tree's sizes are only what the hub claims: the limit also holds while bytes arrive.
  md::DownloadFileParams params = md::default_download_file_params();
  params.url = md::hub_file_url(im.repo_id, im.model.path);
  params.destination = im.dir / kModelFile;
  params.total_files = im.files();
  params.total_bytes = im.total;
  params.verification.max_bytes = im.limit;
  // An answer without a digest is held to the size the tree listed.
  params.verification.listed = [size = im.model.size] {
    return md::FileVerification::Listed{std::nullopt, size};
  };
  auto fetched = md::download_file_with_progress(im.client, params, im.downloaded);
  if (fetched && im.companion) {
    const std::uint64_t used = size_or_zero(im.dir / kModelFile);
    params.url = md::hub_file_url(im.repo_id, im.companion->path);
    params.destination = im.dir / im.companion_name();
    params.file_index = 1;
    params.verification.max_bytes = im.limit > used ? im.limit - used : 0;
    params.verification.listed = [size = im.companion->size] {
      return md::FileVerification::Listed{std::nullopt, size};
    };
    fetched = md::download_file_with_progress(im.client, params, im.downloaded);
  }
  if (!fetched && fetched.error().kind == md::FetchErrorKind::SizeLimit &&
      !md::DownloadCancelFlag::is_set()) {
    (void)remove_custom_model_dir(im.dir.string());
    return fail(ErrorCode::FileTooLarge,
                fmt::format("Download is larger than the limit of {} bytes", im.limit));
  }
  if (!fetched) {
    if (md::DownloadCancelFlag::is_set()) {
      transcription::log_transcription_debug(
          fmt::format("[byo] Download cancelled - preserving {} for resume", im.dir.string()));
    } else {
      (void)remove_custom_model_dir(im.dir.string());
    }
    CustomModelError error{ErrorCode::NetworkError,
                           fmt::format("Network error: {}", fetched.error().text)};
    error.cancelled = fetched.error().kind == md::FetchErrorKind::Cancelled;
    return std::unexpected(std::move(error));
  }
  return {};
}

// Side files are small text files; a bound keeps a misbehaving hub from filling the disk.
// Each is optional: a failed one is left out.
void download_side_files(Import& im, const std::vector<HfTreeEntry>& tree) {
  for (const char* side : {"tokenizer.json", "config.json"}) {
    if (const HfTreeEntry* e = find_hf_tree_file(tree, side)) {
      md::DownloadFileParams side_params = md::default_download_file_params();
      side_params.url = md::hub_file_url(im.repo_id, e->path);
      side_params.destination = im.dir / side;
      side_params.file_index = im.files();
      side_params.total_files = im.files() + 1;
      side_params.total_bytes = im.total + e->size;
      side_params.verification.max_bytes = kMaxSideFileBytes;
      side_params.verification.listed = [size = e->size] {
        return md::FileVerification::Listed{std::nullopt, size};
      };
      (void)md::download_file_with_progress(im.client, side_params, im.downloaded);
    }
  }
}

// What is on disk within the limit and loadable, then its record; the directory goes when it
// is not.
Result<CustomModelInfo> finish_import(const Import& im, const std::string& file_path) {
  const fs::path model_file = im.dir / kModelFile;
  const std::uint64_t on_disk =
      size_or_zero(model_file) + (im.companion ? size_or_zero(im.dir / im.companion_name()) : 0);
  if (on_disk > im.limit) {
    (void)remove_custom_model_dir(im.dir.string());
    return fail(ErrorCode::FileTooLarge,
                fmt::format("Downloaded {} bytes; the limit is {} bytes", on_disk, im.limit));
  }

  auto validated = spawn_validate_onnx_model(model_file.string()).join();
  if (!validated) return fail(ErrorCode::Internal, validated.error());
  if (!*validated) {
    (void)remove_custom_model_dir(im.dir.string());
    return std::unexpected(validated->error());
  }
  // The repository's tokenizer, as the file import checks the one beside the file.
  if (auto t = validate_model_tokenizer(im.dir); !t) {
    (void)remove_custom_model_dir(im.dir.string());
    return std::unexpected(t.error());
  }

  CustomModelInfo info;
  info.name = im.display_name;
  info.format = "onnx";
  {
    std::error_code ec;
    auto s = fs::file_size(model_file, ec);
    info.size_bytes = ec ? im.model.size : static_cast<std::uint64_t>(s);
  }
  info.source = im.repo_id;
  info.original_filename = last_segment(file_path);
  info.imported_at = rfc3339_utc_now();
  info.is_loadable = true;

  if (auto w = write_custom_model_meta(im.dir, info, md::hub_base() + "/" + im.repo_id); !w)
    return std::unexpected(w.error());
  std::error_code ec;
  fs::remove(im.dir / kImportSourceFile, ec);
  core::events::emit("model-download-complete", nlohmann::json("custom"));
  return info;
}

Result<CustomModelInfo> run_import(const HfRepoRef& ref, const std::string& file_path) {
  const std::string& repo_id = ref.repo_id;
  if (auto unique = refuse_duplicate(repo_id); !unique) return std::unexpected(unique.error());

  auto client = md::HttpClient::create();
  if (!client)
    return fail(ErrorCode::NetworkError, fmt::format("Network error: {}", client.error()));
  auto tree = fetch_hf_repo_tree(**client, repo_id);
  if (!tree) return std::unexpected(tree.error());

  const HfTreeEntry* model = find_hf_tree_file(*tree, file_path);
  if (!model)
    return fail(ErrorCode::HfRepoNotFound,
                fmt::format("Repo '{}' no longer has a file at '{}' - it may have changed", repo_id,
                            file_path));
  const HfTreeEntry* companion = find_hf_tree_file(*tree, model->path + ".data");
  const std::uint64_t companion_size = companion ? companion->size : 0;
  const std::uint64_t limit = g_limit.load();
  if (model->size > limit || companion_size > limit - model->size)
    return fail(ErrorCode::FileTooLarge, fmt::format("Model is {} bytes; the limit is {} bytes",
                                                     model->size + companion_size, limit));

  Import im{**client,
            repo_id,
            *model,
            companion,
            limit,
            model->size + companion_size,
            last_segment(repo_id)};
  auto dir = claim_import_dir(im);
  if (!dir) return std::unexpected(dir.error());
  im.dir = std::move(*dir);
  emit_download_start(im);
  if (auto fetched = download_model_files(im); !fetched) return std::unexpected(fetched.error());
  download_side_files(im, *tree);
  return finish_import(im, file_path);
}
}  // namespace

void set_repo_import_limit_for_tests(std::optional<std::uint64_t> bytes) {
  g_limit = bytes.value_or(kMaxModelBytes);
}

Result<CustomModelInfo> import_custom_model_from_url(const std::string& url,
                                                     const std::string& file_path) {
  auto ref = parse_hf_repo(url);
  if (!ref) return std::unexpected(ref.error());
  // The file path ends up in a download address: it must be a plain path to an .onnx file.
  if (!is_safe_onnx_repo_path(file_path))
    return fail(ErrorCode::PathTraversalRejected,
                "That does not look like a valid path to an .onnx file in the repo");

  auto guard = md::ensure_no_download_in_progress();
  if (!guard) {
    // Refused: no event. The pages' download state belongs to the download that holds the
    // lock, and the reply (DownloadInProgress) tells the caller.
    core::log::info("murmurline_lib::custom_models", "Repository import refused: {}",
                    guard.error());
    return fail(ErrorCode::DownloadInProgress, guard.error());
  }
  // Cleared only once the lock is ours: clearing it earlier would undo a cancel the user
  // just made of the download that holds the lock.
  md::DownloadCancelFlag::clear();
  const std::uint64_t errors_before = md::download_errors_emitted();
  Result<CustomModelInfo> result = run_import(*ref, file_path);
  // Read while the lock is held: the next download's errors are its own.
  const bool announced = md::download_errors_emitted() != errors_before;
  guard->release();
  if (!result) {
    // The error text goes with the event, so the download dialog can show why.
    const auto kind =
        result.error().cancelled ? md::FetchErrorKind::Cancelled : md::FetchErrorKind::Other;
    if (md::end_failed_download(result.error().message, kind, announced))
      core::events::emit("model-download-cancelled", nlohmann::json(nullptr));
  }
  return result;
}

}  // namespace murmurline::custom_models
