#pragma once
// Logging facade: levelled records with a module-path target.
//
// Records are dropped until the file sink is started (the set-up hook does that);
// text that must be seen earlier goes to stdout/stderr directly, not through here.
#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace murmurline::core::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

void write(Level level, std::string_view target, std::string_view message);

// Whether a record at `level` would go anywhere (lets callers skip formatting).
bool enabled(Level level);

struct FileSinkOptions {
  std::filesystem::path dir;      // log directory; created if missing
  std::size_t cap_bytes = 40000;  // past this the current file is deleted and restarted
  Level max_level = Level::Info;
};

// Rotates `Murmurline.log` to `Murmurline-old.log` and starts writing a fresh file.
std::expected<void, std::string> start_file_sink(const FileSinkOptions& options);
void stop_file_sink();
std::filesystem::path current_log_path();  // empty when no file sink runs

// Observer for tests: receives every record at any level, file sink or not.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

// One formatted line as the file holds it (without the newline).
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error))
    write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug))
    write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace murmurline::core::log
