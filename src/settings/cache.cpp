// The process-wide settings cache and the writers' protocol.
//
// One reader-writer lock guards an optional record. Unlike a bare "read outside, store
// inside" scheme, every file access that ends in a slot change (a miss being filled,
// persist_settings, protocol writers) happens under the write lock, so the file and the
// slot can never end up holding different records.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "murmur_base/utf8.hpp"
#include "settings/internal.hpp"
#include "settings/settings.hpp"
#include "settings/text.hpp"

namespace murmurline::settings {

namespace {

constexpr const char* kLog = "murmurline_lib::settings";

std::shared_mutex g_lock;
std::optional<AppSettings> g_slot;
// Set when a thread failed while holding the write lock; stays set for the process.
std::atomic<bool> g_poisoned{false};
// The last load found a settings file that could not be read or parsed.
std::atomic<bool> g_unreadable{false};

// Opens without blocking, so that a FIFO or a device in the file's place cannot hold start-up,
// and reads only a regular file. There is no size limit: the writer has none either (a long
// `transform_rules` text makes a big file), and a file the program wrote must always read back.
std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  auto opened = core::fs::open_regular_file(path);
  if (!opened) {
    if (opened.error().os_error)
      return std::unexpected(detail::os_message(opened.error().os_error));
    return std::unexpected(std::string("the settings file is ") + opened.error().message);
  }
  const int fd = opened->get();
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::os_message(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Loads the record from the file; the caller holds the write lock.
std::expected<AppSettings, std::string> load_from_file() {
  auto path = settings_file_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // Only a file that is not there counts as absent; any other failure must not lead to
    // the user's file being replaced by the defaults.
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(detail::os_message(errno));
    AppSettings defaults = default_settings();
    if (auto w = write_settings_yaml(defaults); !w) return std::unexpected(w.error());
    return defaults;
  }
  auto data = read_whole(*path);
  if (!data) {
    g_unreadable = true;
    return std::unexpected(data.error());
  }
  if (!murmur::base::valid_utf8(*data)) {
    g_unreadable = true;
    return std::unexpected("stream did not contain valid UTF-8");
  }
  auto parsed = parse_settings_yaml(*data);
  if (!parsed) {
    g_unreadable = true;
    return std::unexpected(parsed.error());
  }
  g_unreadable = false;
  bool migrated = false;
  if (parsed->language == "en") {
    parsed->language = "auto";
    migrated = true;
  }
  if (parsed->chinese_script == "as_is") {
    parsed->chinese_script = "traditional";
    migrated = true;
  }
  if (migrated) {
    if (auto w = write_settings_yaml(*parsed); !w) return std::unexpected(w.error());
  }
  return parsed;
}

}  // namespace

namespace detail {

std::expected<void, std::string> keep_unreadable_file(const std::filesystem::path& path) {
  if (!g_unreadable.exchange(false)) return {};
  std::filesystem::path target = path;
  target += ".corrupt";
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(target, ec) && n < 1000; ++n) {
    target = path;
    target += fmt::format(".corrupt.{}", n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    if (errno == ENOENT) return {};
    int e = errno;
    g_unreadable = true;
    return std::unexpected(detail::os_message(e));
  }
  core::log::warn(kLog, "[settings] settings file could not be read; kept it as {}",
                  target.string());
  return {};
}

}  // namespace detail

std::string settings_lock_poisoned_error() {
  return fmt::format("settings cache lock poisoned: {}",
                     "poisoned lock: another task failed inside");
}

std::expected<AppSettings, std::string> load_settings() {
  {
    std::shared_lock read(g_lock);
    if (!g_poisoned && g_slot) return *g_slot;
  }
  std::unique_lock write(g_lock);
  if (!g_poisoned && g_slot) return *g_slot;  // filled while we waited
  try {
    auto loaded = load_from_file();
    if (!loaded) return loaded;
    if (!g_poisoned) g_slot = *loaded;
    return loaded;
  } catch (...) {
    g_poisoned = true;
    return std::unexpected(settings_lock_poisoned_error());
  }
}

AppSettings load_settings_cached() {
  {
    std::shared_lock read(g_lock);
    if (!g_poisoned && g_slot) return *g_slot;
  }
  auto loaded = load_settings();
  return loaded ? std::move(*loaded) : default_settings();
}

namespace {
std::mutex g_warm_up_lock;
std::optional<std::string> g_warm_up_failure;
}  // namespace

void warm_up_settings() {
  auto loaded = load_settings();
  std::lock_guard lock(g_warm_up_lock);
  if (!loaded)
    g_warm_up_failure = loaded.error();
  else
    g_warm_up_failure.reset();
}

void log_warm_up_failure() {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(g_warm_up_lock);
    failure = std::exchange(g_warm_up_failure, std::nullopt);
  }
  if (failure)
    core::log::warn(kLog, "[settings] settings file could not be read at start-up: {}", *failure);
}

std::expected<void, std::string> persist_settings(const AppSettings& settings) {
  std::unique_lock write(g_lock);
  try {
    if (auto w = write_settings_yaml(settings); !w) return w;
    if (!g_poisoned) g_slot = settings;
    return {};
  } catch (...) {
    g_poisoned = true;
    return std::unexpected(settings_lock_poisoned_error());
  }
}

std::expected<void, std::string> update_settings(const std::function<void(AppSettings&)>& change) {
  (void)load_settings_cached();
  std::unique_lock write(g_lock);
  if (g_poisoned) return std::unexpected(settings_lock_poisoned_error());
  try {
    if (!g_slot) g_slot = default_settings();
    change(*g_slot);
    return write_settings_yaml(*g_slot);
  } catch (...) {
    // The record may be half changed: nobody may trust the slot any more.
    g_poisoned = true;
    return std::unexpected(settings_lock_poisoned_error());
  }
}

void reset_settings_cache_for_tests() {
  std::unique_lock write(g_lock);
  g_slot.reset();
  g_poisoned = false;
  g_unreadable = false;
}

}  // namespace murmurline::settings
