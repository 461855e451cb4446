/*
 * Sends log records to one size-capped file and to an optional observer. Both live in a single
 * sink that is read and changed only under its mutex, while an atomic flag lets enabled() turn
 * callers away cheaply before either exists. write() calls the observer first, then appends to the
 * file if the level passes. Starting the sink moves the previous file aside, and stopping it
 * leaves the observer in place.
 */
#include "core/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace murmurline::core::log {
namespace {

namespace fs = std::filesystem;

struct Sink {
  std::mutex mutex;
  FILE* file = nullptr;
  fs::path path;
  // Running byte count: the size found at opening plus each complete write, so the cap check needs
  // no file system call.
  std::size_t size = 0;
  std::size_t cap = 40000;
  Level max_level = Level::Info;
  Observer observer;
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: records may arrive during exit
  return *s;
}

std::atomic<bool> g_active{false};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

// The limit applies to the file only. Levels grow with verbosity, so at Info (3) Warn (2) passes
// and Debug (4) does not.
bool enabled(Level level) {
  if (!g_active.load(std::memory_order_acquire)) return false;
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  return s.observer || (s.file && level <= s.max_level);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // UTC, through the reentrant call because several threads may format at once.
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                     level_name(level), message);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  // Runs with the non-recursive mutex held, so an observer must not call back into the logger.
  if (s.observer) s.observer(level, target, message);
  if (!s.file || level > s.max_level) return;
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  line.push_back('\n');
  // With cap 40000 and size 39950, a 50-byte line still fits and a 51-byte line restarts the file.
  // An empty file takes a line of any length.
  if (s.size > 0 && s.size + line.size() > s.cap) {
    // Past the cap the file is deleted and restarted with this record.
    std::fclose(s.file);
    std::error_code ec;
    fs::remove(s.path, ec);
    s.file = std::fopen(s.path.c_str(), "ae");
    s.size = 0;
    if (!s.file) return;
  }
  if (std::fwrite(line.data(), 1, line.size(), s.file) == line.size()) s.size += line.size();
  std::fflush(s.file);
}

std::expected<void, std::string> start_file_sink(const FileSinkOptions& options) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  std::error_code ec;
  fs::create_directories(options.dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create log directory {}: {}", options.dir.string(), ec.message()));
  fs::path current = options.dir / "Murmurline.log";
  fs::path old = options.dir / "Murmurline-old.log";
  if (fs::exists(current, ec)) fs::rename(current, old, ec);
  // When the rename failed the current file is kept and appended to; the cap of the
  // write path still restarts it once the next line would take it past the limit.
  std::size_t existing = fs::exists(current, ec) ? fs::file_size(current, ec) : 0;
  // file_size reports failure as the largest uintmax_t, which must not become the running count.
  if (ec) existing = 0;
  if (s.file) std::fclose(s.file);
  s.file = std::fopen(current.c_str(), "ae");
  if (!s.file) return std::unexpected(fmt::format("cannot open {}", current.string()));
  s.path = current;
  s.size = existing;
  s.cap = options.cap_bytes;
  s.max_level = options.max_level;
  g_active.store(true, std::memory_order_release);
  return {};
}

void stop_file_sink() {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.path.clear();
  s.size = 0;
  g_active.store(static_cast<bool>(s.observer), std::memory_order_release);
}

fs::path current_log_path() {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  return s.path;
}

void set_observer(Observer observer) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  s.observer = std::move(observer);
  g_active.store(static_cast<bool>(s.observer) || s.file != nullptr, std::memory_order_release);
}

}  // namespace murmurline::core::log
