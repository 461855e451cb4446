/*
 * Holds the fixed table of catalogue models and works out where their files lie and whether they
 * are complete. An id leads to a descriptor, the descriptor to a directory among the bundled
 * resources or in the hub cache, and its file set then checks that directory. The table is
 * constant and nothing found on disk is remembered, so each answer reflects the file system at the
 * time of the call. Missing things come back as an empty optional, null, false or an error text.
 */
#include "models/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/paths.hpp"
#include "models/build_config.hpp"

namespace murmurline::models {
namespace fs = std::filesystem;

namespace {

// A metadata query that follows links; any kind of entry counts.
bool queryable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  // A missing entry or a dangling link also sets the error, so this one test covers both absence
  // and failure.
  return !ec;
}

// The first name in each of these lists also serves as the primary file of its set.
constexpr std::array<std::string_view, 6> kTdtFiles = {"encoder-model.onnx",
                                                       "encoder-model.onnx.data",
                                                       "decoder_joint-model.onnx",
                                                       "nemo128.onnx",
                                                       "config.json",
                                                       "vocab.txt"};
// These names carry their folder because the paths are relative to the model directory, not to the
// entry's subdir.
constexpr std::array<std::string_view, 3> kEouFiles = {
    "realtime_eou_120m-v1-onnx/encoder.onnx", "realtime_eou_120m-v1-onnx/decoder_joint.onnx",
    "realtime_eou_120m-v1-onnx/tokenizer.json"};
constexpr std::array<std::string_view, 8> kQwenFiles = {"encoder.int4.onnx",
                                                        "decoder_init.int4.onnx",
                                                        "decoder_step.int4.onnx",
                                                        "decoder_weights.int4.data",
                                                        "embed_tokens.bin",
                                                        "tokenizer.json",
                                                        "config.json",
                                                        "preprocessor_config.json"};
constexpr std::array<std::string_view, 6> kT5Files = {
    "encoder_model_quantized.onnx", "init_decoder_model_quantized.onnx", "tokenizer.json",
    "tokenizer_config.json",        "special_tokens_map.json",           "config.json"};

// The sets only view the arrays above, which live as long as the program. constinit guarantees
// that they are built before any code runs, so other static objects may use them during start-up.
constinit const StaticModelFiles kTdtSet{kTdtFiles[0], kTdtFiles};
constinit const StaticModelFiles kEouSet{kEouFiles[0], kEouFiles};
// preprocessor_config.json is optional for the Qwen3 engine.
constinit const StaticModelFiles kQwenSet{kQwenFiles[0], std::span(kQwenFiles).first(7)};
constinit const StaticModelFiles kT5Set{kT5Files[0], kT5Files};

// The order is part of the lookup: lookup_model_descriptor names these positions by number, so
// moving or adding an entry means changing its switch as well.
constinit const std::array<ModelDescriptor, 4> kCatalogue = {{
    {std::nullopt, std::nullopt, "parakeet-tdt-0.6b-v3", "NVIDIA Parakeet-TDT 0.6B",
     build_config::kRepoParakeetTdt, kTdtFiles, &kTdtSet, 2550, true, false},
    {"realtime_eou_120m-v1-onnx", std::nullopt, "parakeet-eou-120m", "Parakeet Lite 120M",
     build_config::kRepoParakeetEou, kEouFiles, &kEouSet, 481, true, false},
    {std::nullopt, std::nullopt, "qwen3-asr-0.6b", "Qwen3-ASR 0.6B", build_config::kRepoQwen3Asr,
     kQwenFiles, &kQwenSet, 2030, true, false},
    {std::nullopt, std::nullopt, "t5-mini-grammar", "T5-Mini Grammar", build_config::kRepoT5Grammar,
     kT5Files, &kT5Set, 60, true, false},
}};

}  // namespace

bool StaticModelFiles::model_files_present(const fs::path& dir) const {
  std::error_code ec;
  for (std::string_view rel : required_) {
    fs::path file = dir / rel;
    if (!queryable(file)) return false;
    fs::path partial = file;
    // Appends to the file name itself, giving "config.json.partial"; the / operator would look
    // inside a folder of that name.
    partial += ".partial";
    // A leftover partial file makes the model incomplete even when the finished file is there. The
    // link itself is examined, so a dangling one counts too.
    if (fs::exists(fs::symlink_status(partial, ec)) && !ec) return false;
  }
  return true;
}

std::span<const ModelDescriptor> catalogue() { return kCatalogue; }

const ModelDescriptor* lookup_model_descriptor(std::string_view id) noexcept {
  // The four ids have distinct lengths, so the length picks the only candidate.
  std::size_t index;
  // A new id whose length is already taken cannot simply be added as another case.
  switch (id.size()) {
    case 20:
      index = 0;
      break;
    case 17:
      index = 1;
      break;
    case 14:
      index = 2;
      break;
    case 15:
      index = 3;
      break;
    default:
      return nullptr;
  }
  // Length alone proves nothing: any other text of 14 characters also selects index 2 and must be
  // turned away here.
  return kCatalogue[index].id == id ? &kCatalogue[index] : nullptr;
}

std::expected<const ModelDescriptor*, std::string> find_model_descriptor(std::string_view id) {
  if (auto* d = lookup_model_descriptor(id)) return d;
  return std::unexpected(fmt::format("Transform model '{}' is not in the registry", id));
}

bool catalogue_model_needs_ort(std::string_view id) noexcept {
  auto* d = lookup_model_descriptor(id);
  // The null test comes first, so an unknown id gives false without touching the entry.
  return d && d->needs_ort;
}

std::expected<fs::path, std::string> hf_hub_cache_dir() {
  auto home = core::paths::home_dir();
  if (!home) return std::unexpected(std::string("Could not find home directory"));
  return *home / ".cache" / "huggingface" / "hub";
}

// A rule of its own that happens to name the same folder: the Whisper engine's lookup follows
// the hub's variables, its downloads do not, and the lookup searches here after its own pick.
std::expected<fs::path, std::string> whisper_download_hub_dir() { return hf_hub_cache_dir(); }

std::string hf_repo_dir_name(std::string_view repo_id) {
  std::string name = "models--";
  for (char c : repo_id) {
    if (c == '/')
      name += "--";
    else
      name += c;
  }
  return name;
}

std::optional<fs::path> find_hf_snapshot_dir(const fs::path& cache_dir, std::string_view repo_id) {
  fs::path snapshots = cache_dir / hf_repo_dir_name(repo_id) / "snapshots";
  if (!queryable(snapshots)) return std::nullopt;
  fs::path main = snapshots / "main";
  // Preferred because catalogue_download_dir writes there, so a finished download is found ahead
  // of any other revision.
  if (queryable(main)) return main;

  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A listing that fails partway is not fatal: the directories collected so far still take part
    // in the choice.
    if (ec) break;
    // A separate error code, so that one unreadable entry is skipped without disturbing the state
    // of the walk.
    std::error_code sec;
    if (fs::is_directory(it->path(), sec) && !sec) dirs.push_back(it->path());
  }
  // min_element on an empty list returns the end iterator, which must not be dereferenced.
  if (dirs.empty()) return std::nullopt;
  return *std::min_element(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
}

std::optional<fs::path> bundled_resources_dir(std::optional<std::string_view> rel) {
  if (!rel) return std::nullopt;
  std::error_code ec;
  // On Linux this link names the running executable, so the search does not depend on the working
  // directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  fs::path exe_dir = exe.parent_path();
  // Tried in order, and the first path that exists wins: the installed layout, then a resources
  // folder beside the executable, then the executable's own folder. The development folder comes
  // last, so it cannot hide installed resources.
  std::vector<fs::path> candidates = {exe_dir / "../lib/Murmurline" / "resources" / *rel,
                                      exe_dir / "resources" / *rel, exe_dir / *rel};
  if (std::string_view dev = build_config::kDevResourcesDir; !dev.empty())
    candidates.push_back(fs::path(dev) / "resources" / *rel);
  for (auto& c : candidates)
    if (queryable(c)) return c;
  return std::nullopt;
}

std::optional<fs::path> catalogue_model_dir(const ModelDescriptor& desc) {
  // A bundled entry is never looked up in the hub cache, even when its resource is not found.
  if (desc.bundled) return bundled_resources_dir(desc.bundled_rel);
  auto cache = hf_hub_cache_dir();
  if (!cache) return std::nullopt;
  return find_hf_snapshot_dir(*cache, desc.repo_id);
}

std::expected<fs::path, std::string> catalogue_download_dir(const ModelDescriptor& desc) {
  auto cache = hf_hub_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  // Built without looking at the disk, so it also works before the first download has created the
  // folder.
  return *cache / hf_repo_dir_name(desc.repo_id) / "snapshots" / "main";
}

bool catalogue_model_available(const ModelDescriptor& desc) {
  auto dir = catalogue_model_dir(desc);
  // The directory is tested first, because without one there is no path to hand to the file set.
  return dir && desc.file_set->model_files_present(*dir);
}

bool catalogue_model_complete(std::string_view id) {
  auto* d = lookup_model_descriptor(id);
  return d && catalogue_model_available(*d);
}

}  // namespace murmurline::models
