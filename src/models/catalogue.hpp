#pragma once
// The catalogue of downloadable ONNX models and the rules that find their files on disk.
//
// Entries are static: callers get references to them and may keep those forever. Every
// function here is synchronous, lock-free and callable from any thread.
//
// Entry points for other modules:
// clang-format off
//   lookup_model_descriptor(id)        -> const ModelDescriptor* (nullptr outside the catalogue)
//   find_model_descriptor(id)          -> the entry or "Transform model '{}' is not in the registry"
//   catalogue_model_needs_ort(id)      -> whether the id runs on ONNX Runtime (false outside)
//   catalogue_model_available(desc)    -> whether the entry's files are complete on disk
//   catalogue_model_complete(id)       -> the same by id (false outside the catalogue)
//   catalogue_model_dir(desc)          -> the directory that holds (or would hold) its files
//   catalogue_download_dir(desc)       -> <hub cache>/models--a--b/snapshots/main (downloads write here)
//   hf_hub_cache_dir()                 -> ~/.cache/huggingface/hub
//   whisper_download_hub_dir()         -> ~/.cache/huggingface/hub (where Whisper downloads write)
//   hf_repo_dir_name(repo_id)          -> "models--a--b"
//   find_hf_snapshot_dir(cache, repo)  -> the revision directory of a repository
//   bundled_resources_dir(rel)         -> where a bundled resource lies
// clang-format on
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline::models {

// Which files make up a model and when they count as complete.
class ModelFileSet {
 public:
  virtual ~ModelFileSet() = default;
  // Every required file exists under `dir` and none has a ".partial" file beside it.
  virtual bool model_files_present(const std::filesystem::path& dir) const = 0;
  virtual std::string_view model_files_primary() const = 0;
  virtual std::span<const std::string_view> model_files_required() const = 0;
};

class StaticModelFiles final : public ModelFileSet {
 public:
  constexpr StaticModelFiles(std::string_view primary, std::span<const std::string_view> required)
      : primary_(primary), required_(required) {}
  bool model_files_present(const std::filesystem::path& dir) const override;
  std::string_view model_files_primary() const override { return primary_; }
  std::span<const std::string_view> model_files_required() const override { return required_; }

 private:
  std::string_view primary_;
  std::span<const std::string_view> required_;
};

struct ModelDescriptor {
  std::optional<std::string_view> subdir;       // folder inside the model dir the engines open
  std::optional<std::string_view> bundled_rel;  // path under the bundled resources dir
  std::string_view id;
  std::string_view display_name;
  std::string_view repo_id;                 // "account/name" on the hub
  std::span<const std::string_view> files;  // relative to the model dir, in download order
  const ModelFileSet* file_set;
  std::uint64_t size_mb;  // whole download, MB of 1,000,000 bytes
  bool needs_ort;
  bool bundled;
};

// The four entries in catalogue order.
std::span<const ModelDescriptor> catalogue();

// Exact, case-sensitive, allocation-free.
const ModelDescriptor* lookup_model_descriptor(std::string_view id) noexcept;
std::expected<const ModelDescriptor*, std::string> find_model_descriptor(std::string_view id);
bool catalogue_model_needs_ort(std::string_view id) noexcept;

// Where downloaded models live. There are three rules, each in one function:
//   hf_hub_cache_dir()          the catalogue models' folder: always ~/.cache/huggingface/hub,
//                               whatever the hub's environment variables say
//   whisper_download_hub_dir()  where Whisper downloads write: always under the home folder,
//                               in that same folder, whatever the variables say
//   whisper::whisper_hub_cache_dir() (transcription/whisper/location.hpp) where the Whisper
//                               lookup looks first: HUGGINGFACE_HUB_CACHE, else
//                               TRANSFORMERS_CACHE, else $HF_HOME/hub, else hf_hub_cache_dir()
std::expected<std::filesystem::path, std::string> hf_hub_cache_dir();
std::expected<std::filesystem::path, std::string> whisper_download_hub_dir();
std::string hf_repo_dir_name(std::string_view repo_id);
// "main" when it exists; otherwise the first directory in name order, so the choice does not
// depend on the order in which the file system lists entries.
std::optional<std::filesystem::path> find_hf_snapshot_dir(const std::filesystem::path& cache_dir,
                                                          std::string_view repo_id);
std::optional<std::filesystem::path> bundled_resources_dir(std::optional<std::string_view> rel);

// The directory the entry's files are looked up in: bundled resources or hub snapshot.
std::optional<std::filesystem::path> catalogue_model_dir(const ModelDescriptor& desc);
// Where a download of the entry writes: always the "main" revision.
std::expected<std::filesystem::path, std::string> catalogue_download_dir(
    const ModelDescriptor& desc);
bool catalogue_model_available(const ModelDescriptor& desc);
bool catalogue_model_complete(std::string_view id);

}  // namespace murmurline::models
