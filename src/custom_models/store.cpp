/*
 * Keeps imported models on disk, one directory per model directly under a single root, each
 * described by a meta.json. An import claims a directory, fills it and then writes the metadata,
 * which also records the model in the settings; a directory without readable metadata is not
 * listed. The directory tree is the shared state, and each listing reads it afresh. Deletion
 * resolves the path first and refuses what is not a direct child of the root.
 */
#include "custom_models/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "settings/settings.hpp"

namespace murmurline::custom_models {
namespace fs = std::filesystem;
namespace jr = core::json_read;

// These names end up in the JSON from custom_model_error_to_json, so renaming one changes what its
// readers see. The switch has no default, which lets a compiler warn about a forgotten enumerator.
std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::UnsupportedFormat:
      return "UnsupportedFormat";
    case ErrorCode::FileTooLarge:
      return "FileTooLarge";
    case ErrorCode::CorruptOrInvalid:
      return "CorruptOrInvalid";
    case ErrorCode::SymlinkRejected:
      return "SymlinkRejected";
    case ErrorCode::HfRepoAmbiguous:
      return "HfRepoAmbiguous";
    case ErrorCode::HfRepoNotFound:
      return "HfRepoNotFound";
    case ErrorCode::NetworkError:
      return "NetworkError";
    case ErrorCode::PathTraversalRejected:
      return "PathTraversalRejected";
    case ErrorCode::NotImported:
      return "NotImported";
    case ErrorCode::DuplicateSource:
      return "DuplicateSource";
    case ErrorCode::DownloadInProgress:
      return "DownloadInProgress";
    case ErrorCode::Internal:
      return "Internal";
  }
  return "Internal";
}

namespace {
// Returns the text quoted and escaped. The replace handler turns invalid UTF-8 into U+FFFD, where
// the default handler would throw.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// Doubled braces are fmt's escape for literal ones, and both values arrive already quoted. The
// cancelled flag is not part of the output.
std::string custom_model_error_to_json(const CustomModelError& error) {
  return fmt::format("{{\"code\":{},\"message\":{}}}", json_string(error_code_name(error.code)),
                     json_string(error.message));
}

std::string system_error_text(const std::error_code& ec) {
  // In these two categories the value is an errno number on POSIX, so the text matches that of
  // failures reported straight from errno.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return system_error_text(ec.value());
  return ec.message();
}

CustomModelError custom_model_io_error(const std::error_code& ec) {
  return {ErrorCode::Internal, system_error_text(ec)};
}

std::string utf8_lossy(std::string_view s) { return core::lossy_utf8(s); }

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// ---- CustomModelInfo ----------------------------------------------------------------------

nlohmann::ordered_json info_to_json(const CustomModelInfo& info) {
  // ordered_json keeps insertion order, so the fields appear in the order assigned here; plain
  // json would sort the keys.
  nlohmann::ordered_json j;
  j["name"] = info.name;
  j["format"] = info.format;
  j["sizeBytes"] = info.size_bytes;
  j["source"] = info.source;
  j["originalFilename"] = info.original_filename;
  j["importedAt"] = info.imported_at;
  j["isLoadable"] = info.is_loadable;
  j["sourcePath"] = info.source_path ? nlohmann::ordered_json(*info.source_path)
                                     : nlohmann::ordered_json(nullptr);
  return j;
}

// Single-line form; info_file_text renders the same object with a two-space indent for meta.json.
std::string info_compact_text(const CustomModelInfo& info) {
  return info_to_json(info).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string info_file_text(const CustomModelInfo& info) {
  return info_to_json(info).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<CustomModelInfo, std::string> parse_custom_model_info(std::string_view text) {
  // A name's position is its field number in the switch and in the require call below, so all
  // three have to change together.
  static const jr::RecordShape kShape{"struct CustomModelInfo",
                                      {"name", "format", "sizeBytes", "source", "originalFilename",
                                       "importedAt", "isLoadable", "sourcePath"},
                                      jr::UnknownFields::Skip};
  auto value = jr::parse(text);
  if (!value) return std::unexpected(value.error().text());
  CustomModelInfo info;
  auto seen = jr::read_record(
      kShape, *value, [&](std::size_t field, const jr::Value& v) -> std::expected<void, jr::Error> {
        switch (field) {
          case 0:
            return jr::read(v, info.name);
          case 1:
            return jr::read(v, info.format);
          case 2:
            return jr::read(v, info.size_bytes);
          case 3:
            return jr::read(v, info.source);
          case 4:
            return jr::read(v, info.original_filename);
          case 5:
            return jr::read(v, info.imported_at);
          case 6:
            return jr::read(v, info.is_loadable);
          default:
            return jr::read(v, info.source_path);
        }
      });
  if (!seen) return std::unexpected(seen.error().text());
  // Index 7, sourcePath, is not in the required list.
  if (auto r = jr::require(kShape, *value, *seen, {0, 1, 2, 3, 4, 5, 6}); !r)
    return std::unexpected(r.error().text());
  return info;
}

// Uses 0, 3, 6 or 9 fraction digits, the fewest that lose nothing: 1.5 s after the epoch gives
// 1970-01-01T00:00:01.500+00:00.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1000000000;
  auto frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 can leave a negative rest. For -1 ns,
  // secs 0 and frac -1 become -1 and 999999999, which is 23:59:59.999999999 on 1969-12-31.
  if (frac < 0) frac += 1000000000, secs -= 1;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

// ---- layout -------------------------------------------------------------------------------

Result<fs::path> custom_models_root() {
  auto base = core::paths::cache_dir();
  if (!base) return fail(ErrorCode::Internal, "No cache directory available");
  // Only names the root; claim_custom_model_dir creates it.
  return *base / "murmurline" / "custom-models";
}

// Keeps ASCII letters, digits and '_', and turns each run of other characters into one '-', with
// none at either end: "My Model (v2)!" gives "My-Model-v2". No slash or dot can get through, so
// the result is a single path component.
std::string custom_model_dir_slug(std::string_view name) {
  std::string out;
  bool in_run = false;
  std::size_t i = 0;
  while (i < name.size()) {
    // Each pass appends at most one byte, so the slug does not exceed 64 bytes.
    if (out.size() >= 64) break;
    auto c = static_cast<unsigned char>(name[i]);
    // One Unicode character: its lead byte and its continuation bytes.
    std::size_t len = 1;
    // The lead byte stays in c and is not kept, so the whole character is replaced. The cap of 4
    // holds for malformed input too.
    if (c >= 0x80) {
      while (i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80 &&
             len < 4)
        ++len;
    }
    i += len;
    bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      out += static_cast<char>(c);
      in_run = false;
    } else {
      if (!in_run && !out.empty()) out += '-';
      in_run = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return "custom-model";
  return out;
}

// Returns the canonical path of an existing direct child of the root. remove_custom_model_dir
// deletes what this returns, so loosening a check here widens what can be deleted.
Result<fs::path> resolve_custom_model_dir(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none)
    return fail(ErrorCode::PathTraversalRejected, "Model directory does not exist");
  // Has to come before canonical, which resolves links and would hide that the path was one.
  if (fs::is_symlink(st))
    return fail(ErrorCode::PathTraversalRejected, "Model directory must not be a symlink");
  auto root = custom_models_root();
  if (!root) return std::unexpected(root.error());
  // Both sides are made canonical, so a link higher up or a ".." in the argument does not upset
  // the comparison.
  auto croot = fs::canonical(*root, ec);
  if (ec) return std::unexpected(custom_model_io_error(ec));
  auto cpath = fs::canonical(path, ec);
  if (ec) return std::unexpected(custom_model_io_error(ec));
  // Refuses the root itself and anything deeper: root/a passes, root/a/b does not. The first test
  // covers "/", whose parent_path is itself.
  if (cpath == cpath.root_path() || cpath.parent_path() != croot)
    return fail(ErrorCode::PathTraversalRejected,
                "Model directory is outside the custom models root");
  return cpath;
}

Result<void> remove_custom_model_dir(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // status sets ec for a missing path, so removing a directory that is already gone counts as
  // success.
  if (ec) return {};
  auto dir = resolve_custom_model_dir(path);
  if (!dir) return std::unexpected(dir.error());
  // remove_all never follows links inside the tree: a link is deleted, not its target.
  fs::remove_all(*dir, ec);
  if (ec) return std::unexpected(custom_model_io_error(ec));
  return {};
}

// Best effort: a missing root gives an empty list, and an unreadable entry is skipped so that it
// does not hide the others. The order is the directory iterator's, which is unspecified.
std::vector<CustomModelListEntry> read_custom_model_entries() {
  std::vector<CustomModelListEntry> out;
  auto root = custom_models_root();
  if (!root) return out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::path dir = *root / it->path().filename();
    std::error_code e2;
    auto st = fs::status(dir, e2);
    if (e2 || !fs::is_directory(st)) continue;
    std::string text;
    {
      auto read = [&]() -> bool {
        int fd = ::open((dir / kMetaFile).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        // n is 0 at end of file and -1 on a read error, so a partly read file is not parsed.
        return n == 0;
      };
      // Skipped without a log line: a directory that has no meta.json may belong to an import
      // still running.
      if (!read() || !core::valid_utf8(text)) continue;
    }
    auto info = parse_custom_model_info(text);
    if (!info) {
      core::log::warn(kLogTarget, "[byo] Skipping unreadable meta.json in {}: {}", dir.string(),
                      info.error());
      continue;
    }
    out.push_back({std::move(*info), path_text(dir)});
  }
  return out;
}

namespace {
// Temp file beside the target, fsync, rename: a crash leaves the old meta.json or the new one.
Result<void> write_file_atomic(const fs::path& path, std::string_view data) {
  std::random_device rd;
  // Kept in the target's directory because rename cannot cross file systems. If rd() returns 0x1f,
  // the name for meta.json is ".meta.json.tmp-1f".
  fs::path tmp = path.parent_path() / fmt::format(".{}.tmp-{:x}", path.filename().string(), rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(ErrorCode::Internal, system_error_text(errno));
  // Takes the error number by value, since close and unlink may change errno before the message is
  // built.
  auto bail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(ErrorCode::Internal, system_error_text(err));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return bail(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return bail(errno);
  int rc = ::close(fd);
  // Cleared before rc is tested, so bail does not close the number a second time.
  fd = -1;
  if (rc != 0) return bail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return bail(errno);
  // The rename is a change to the directory, which needs its own fsync to last through a crash.
  // Errors are ignored because the new file is already in place.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}
}  // namespace

// If only the settings save fails, the error comes back with meta.json already written;
// import_model_files_blocking looks for that file before letting the directory be deleted.
Result<void> write_custom_model_meta(const fs::path& dir, const CustomModelInfo& info,
                                     const std::optional<std::string>& url) {
  if (auto w = write_file_atomic(dir / kMetaFile, info_file_text(info)); !w) return w;
  (void)settings::load_settings_cached();
  const std::string dir_text = path_text(dir);
  auto saved = settings::update_settings([&](settings::AppSettings& s) {
    s.custom_model_path = dir_text;
    s.custom_model_format = info.format;
    s.custom_model_name = info.name;
    s.custom_model_url = url;
  });
  if (!saved) return fail(ErrorCode::Internal, saved.error());
  return {};
}

Result<fs::path> claim_custom_model_dir(std::string_view display_name,
                                        const std::function<bool(const fs::path&)>& take_over) {
  auto root = custom_models_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return std::unexpected(custom_model_io_error(ec));
  const std::string slug = custom_model_dir_slug(display_name);
  // For the slug "demo" this tries "demo", "demo-2", "demo-3" and so on.
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = *root / (n == 1 ? slug : fmt::format("{}-{}", slug, n));
    // mkdir tests for the name and takes it in one step, so two imports at once cannot both create
    // the same directory.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return fail(ErrorCode::Internal, system_error_text(errno));
    // EEXIST is also reported for a file or a link, so take_over has to check what it is given.
    // Without a callback, an existing name is passed over.
    if (take_over && take_over(candidate)) return candidate;
  }
}

}  // namespace murmurline::custom_models
