/*
 * Carries out the custom-model commands by joining the import, store, hub and settings code and
 * shaping their results as JSON. Selecting a model reads its meta.json and writes path, format,
 * name and URL into the settings; removal clears them again if the removed directory was the
 * recorded one. Commands that take a directory name build the path from the models root and the
 * name's slug. When partial downloads are deleted, the presence of meta.json tells a finished
 * import from an unfinished one.
 */
#include "custom_models/commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "custom_models/hf_repo.hpp"
#include "custom_models/import_file.hpp"
#include "custom_models/import_repo.hpp"
#include "custom_models/store.hpp"
#include "model_download/hub.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "transcription_dispatch/commands.hpp"

namespace murmurline::custom_models::commands {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {
std::unexpected<std::string> wire(const CustomModelError& e) {
  return std::unexpected(custom_model_error_to_json(e));
}

Reply info_reply(const CustomModelInfo& info) { return info_to_json(info); }

// The whole file as UTF-8 text, or the system's error text.
std::expected<std::string, std::string> read_utf8(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(system_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::valid_utf8(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// A path the pages sent that names its directory plainly (absolute, no "." or ".." parts,
// no trailing "/") is kept as sent; anything else is recorded in its canonical form, so the
// settings never hold a path that means something else from another working directory.
std::string recorded_form(const std::string& sent, const fs::path& canonical) {
  fs::path p(sent);
  // /m/a is kept. /m/x/../a differs from its normal form /m/a, so the canonical path is used.
  // /m/a/ needs a test of its own, as lexically_normal keeps a trailing slash.
  if (p.is_absolute() && !sent.ends_with('/') && p.lexically_normal().native() == sent) return sent;
  return path_text(canonical);
}

std::optional<fs::path> canonical_of(const std::string& p) {
  std::error_code ec;
  // Parts of the path that do not exist are accepted, so a recorded directory that has already
  // gone can still be compared.
  auto c = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}
}  // namespace

Reply import_custom_model_from_file(const std::string& source_path,
                                    const std::optional<std::string>& companion_data_path,
                                    const std::string& display_name) {
  // The parameters are references; [=] copies the strings they refer to into the task.
  auto task = runtime::spawn_blocking(
      [=] { return import_model_files_blocking(source_path, companion_data_path, display_name); });
  auto joined = task.join();
  // There are two layers of failure: the outer result belongs to the task itself, the inner one to
  // the import it ran.
  if (!joined) return wire({ErrorCode::Internal, joined.error()});
  if (!*joined) return wire(joined->error());
  return info_reply(**joined);
}

std::expected<ordered_json, core::CommandError> import_custom_model_from_url(
    const std::string& url, const std::string& file_path) {
  auto r = custom_models::import_custom_model_from_url(url, file_path);
  if (!r)
    return std::unexpected(core::CommandError(custom_model_error_to_json(r.error()),
                                              r.error().cancelled ? core::kCancelledKind : ""));
  return info_reply(*r);
}

Reply list_hf_onnx_files(const std::string& url) {
  auto r = custom_models::list_hf_onnx_files(url);
  if (!r) return wire(r.error());
  return *r;
}

Reply select_custom_model(const std::string& path) {
  // The directory is resolved and its meta.json parsed before the settings are updated, so a
  // failure in either leaves the current choice alone.
  auto dir = resolve_custom_model_dir(path);
  if (!dir) return wire(dir.error());
  auto text = read_utf8(*dir / kMetaFile);
  if (!text) return wire({ErrorCode::CorruptOrInvalid, text.error()});
  auto info = parse_custom_model_info(*text);
  if (!info) return wire({ErrorCode::CorruptOrInvalid, info.error()});
  std::optional<std::string> url;
  // An import from disk has no address; a source of org/repo gives the hub base followed by
  // /org/repo.
  if (info->source != "file") url = model_download::hub_base() + "/" + info->source;
  (void)settings::load_settings_cached();
  const std::string recorded = recorded_form(path, *dir);
  // All four fields change in one update, so the settings do not mix one model's path with
  // another's format or name.
  auto saved = settings::update_settings([&](settings::AppSettings& s) {
    s.custom_model_path = recorded;
    s.custom_model_format = info->format;
    s.custom_model_name = info->name;
    s.custom_model_url = url;
  });
  if (!saved) return wire({ErrorCode::Internal, saved.error()});
  return info_reply(*info);
}

Reply list_custom_models() {
  auto entries = read_custom_model_entries();
  // Larger imported_at comes first; entries with equal values keep the order in which they were
  // read.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.info.imported_at > b.info.imported_at;
  });
  ordered_json out = ordered_json::array();
  for (const auto& e : entries) {
    ordered_json item;
    item["info"] = info_to_json(e.info);
    item["path"] = e.path;
    // Without a tokenizer the model's output is token numbers: the screens say so.
    std::error_code ec;
    item["hasTokenizer"] = fs::is_regular_file(fs::path(e.path) / "tokenizer.json", ec);
    out.push_back(std::move(item));
  }
  return out;
}

Reply get_custom_model_info() {
  auto s = settings::load_settings_cached();
  if (!s.custom_model_path) return ordered_json(nullptr);
  const fs::path meta = fs::path(*s.custom_model_path) / kMetaFile;
  std::error_code ec;
  (void)fs::status(meta, ec);
  // Three outcomes are possible from here: a meta.json whose status cannot be had gives null, one
  // that cannot be read gives an error, and one that does not parse is logged and gives null.
  if (ec) return ordered_json(nullptr);
  auto text = read_utf8(meta);
  if (!text) return std::unexpected(text.error());
  auto info = parse_custom_model_info(*text);
  if (!info) {
    core::log::warn(kLogTarget, "[byo] Unreadable meta.json: {}", info.error());
    return ordered_json(nullptr);
  }
  return info_reply(*info);
}

Reply remove_custom_model(const std::string& path) {
  // Whether `path` is the recorded model, decided before the directory is gone: the same
  // text, or the same directory in another spelling (a trailing "/", a ".." detour).
  auto before = settings::load_settings_cached();
  bool recorded = false;
  if (before.custom_model_path) {
    recorded = *before.custom_model_path == path;
    if (!recorded) {
      auto a = canonical_of(*before.custom_model_path), b = canonical_of(path);
      // Both must resolve: two paths that fail would otherwise compare equal as empty optionals.
      recorded = a && b && *a == *b;
    }
  }
  // Deletion comes before the settings change, so if it fails the recorded model stays recorded.
  if (auto r = remove_custom_model_dir(path); !r) return wire(r.error());
  const std::optional<std::string> recorded_text = before.custom_model_path;
  auto saved = settings::update_settings([&](settings::AppSettings& s) {
    // The settings may have moved on while the directory was deleted.
    if (recorded && s.custom_model_path == recorded_text) {
      s.custom_model_path.reset();
      s.custom_model_format.reset();
      s.custom_model_name.reset();
      s.custom_model_url.reset();
      // Otherwise the settings would stay on "custom" with no model recorded behind it; a
      // different choice is left as it is.
      if (s.model == "custom") s.model = settings::kDefaultModel;
    }
  });
  if (!saved) return wire({ErrorCode::Internal, saved.error()});
  return ordered_json(nullptr);
}

Reply get_custom_model_dir_path(const std::string& model_dir_name) {
  auto root = custom_models_root();
  if (!root) return wire(root.error());
  // The path is computed from the name, with no check here that the directory exists.
  return ordered_json(path_text(*root / custom_model_dir_slug(model_dir_name)));
}

Reply delete_custom_model_partial_download(const std::string& model_dir_name) {
  auto root = custom_models_root();
  if (!root) return wire(root.error());
  const fs::path dir = *root / custom_model_dir_slug(model_dir_name);
  std::error_code ec;
  if (fs::exists(dir / kMetaFile, ec)) {
    // A finished import (perhaps the model in use): only its unfinished side downloads go.
    auto proven = resolve_custom_model_dir(dir.string());
    if (!proven) return wire(proven.error());
    // The walk stops at the first iteration error in ec, while e2 takes the errors of single
    // files, so one that cannot be removed does not end it.
    for (fs::recursive_directory_iterator it(*proven, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code e2;
      if (it->is_regular_file(e2) && it->path().extension() == ".partial")
        fs::remove(it->path(), e2);
    }
    return ordered_json(nullptr);
  }
  // Without meta.json there is no finished model to keep, so the whole directory goes.
  if (auto r = remove_custom_model_dir(dir.string()); !r) return wire(r.error());
  return ordered_json(nullptr);
}

Reply check_custom_model_partial_download(const std::string& model_dir_name) {
  auto root = custom_models_root();
  if (!root) return wire(root.error());
  const fs::path dir = *root / custom_model_dir_slug(model_dir_name);
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return ordered_json(nullptr);
  const std::uint64_t bytes = transcription::dir_size_recursive(dir);
  // An empty directory answers null just as a missing one does, so a number in the reply is above
  // zero.
  if (bytes > 0) return ordered_json(bytes);
  return ordered_json(nullptr);
}

}  // namespace murmurline::custom_models::commands
