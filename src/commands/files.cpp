// Transcript files, the save / folder dialogs and opening folders.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "commands/output.hpp"
#include "core/log.hpp"
#include "murmur_base/text.hpp"
#include "tokenizer/unicode.hpp"

namespace murmurline::commands::output {
namespace {

namespace fs = std::filesystem;
namespace log = core::log;
namespace unicode = tokenizer::unicode;
constexpr const char* kTarget = "murmurline_lib::commands::output";

using murmur::base::os_error_text;

// Guards dialog_slot. Both are function-local statics, so they are built on first use and don't
// depend on the initialisation order of other files.
std::mutex& dialog_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<DialogService>& dialog_slot() {
  static std::shared_ptr<DialogService> s;
  return s;
}
// Hands out a copy of the pointer made under the lock. The lock is gone before a dialog opens, so
// a long wait for the user doesn't block set_dialog_service, and the copy keeps the service alive
// if it is replaced meanwhile.
std::shared_ptr<DialogService> dialog_service() {
  std::lock_guard lock(dialog_mutex());
  return dialog_slot();
}

// File names on Linux are plain bytes and need not be valid UTF-8, which JSON text must be. Only
// replies, messages and logs use this form; files are opened by the raw path.
std::string path_text(const fs::path& p) { return unicode::sanitize(p.native()); }

// at_create separates a failed open from a failed write or close. save_transcript_to_directory
// words its message by it, while save_transcript_dialog reports err alone.
struct WriteError {
  bool at_create;
  int err;
};
// Create-or-truncate, then write everything; the descriptor is closed on every path.
std::expected<void, WriteError> write_whole(const fs::path& path, const std::string& content) {
  // An existing file is emptied here, before the first write, so a later failure leaves it empty
  // or partial. The umask narrows mode 0666, e.g. to 0644 with umask 022.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(WriteError{true, errno});
  std::size_t off = 0;
  int err = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // write may accept less than asked: if it takes 4 of 10 bytes, off becomes 4 and the next
    // round asks for the remaining 6.
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too. An earlier
  // write error is kept because it is the first cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(WriteError{false, err});
  return {};
}

// Follows links and is true for anything stat can reach, not just directories. A missing entry and
// an unsearchable parent folder both give false.
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Reports only a failure to start. The program's exit status is not waited for, so success here
// doesn't mean that a window opened.
std::expected<void, std::string> start_detached(std::vector<std::string> argv) {
  core::process::SpawnOptions o;
  o.argv = std::move(argv);
  o.null_stdin = false;
  auto child = core::process::spawn(o);
  if (!child) return std::unexpected(child.error());
  child->detach_reaped();
  return {};
}

}  // namespace

void set_dialog_service(std::shared_ptr<DialogService> service) {
  std::lock_guard lock(dialog_mutex());
  dialog_slot() = std::move(service);
}

// Only the first non-whitespace character can make it JSON; the text is not parsed. "  {}" gives
// Json, "1\n00:00:01,000 --> 00:00:02,000" gives Srt through the arrow with its spaces, and empty
// text gives Txt.
TranscriptFileKind transcript_file_kind(const std::string& content) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    // next() moves pos past the character, so its start is kept to look at its first byte.
    std::size_t at = pos;
    char32_t c = unicode::next(content, pos);
    if (unicode::is_whitespace(c)) continue;
    if (content[at] == '{') return TranscriptFileKind::Json;
    break;
  }
  if (content.find(" --> ") != std::string::npos) return TranscriptFileKind::Srt;
  return TranscriptFileKind::Txt;
}

std::string proposed_file_name(const std::string& filename, const std::string& content) {
  // A dot anywhere counts as an extension: "notes.v2" stays as it is, while "notes" with SRT
  // content becomes "notes.srt".
  if (filename.find('.') != std::string::npos) return filename;
  const char* ext = "txt";
  switch (transcript_file_kind(content)) {
    case TranscriptFileKind::Json:
      ext = "json";
      break;
    case TranscriptFileKind::Srt:
      ext = "srt";
      break;
    case TranscriptFileKind::Txt:
      break;
  }
  return fmt::format("{}.{}", filename, ext);
}

Reply save_transcript_dialog(const std::string& content, const std::string& filename) {
  auto service = dialog_service();
  if (!service) return std::unexpected(std::string("Dialog service is not available"));
  std::vector<DialogFilter> filters{{"Text files", {"txt", "json", "srt"}}};
  auto answer = service->save_file(filters, proposed_file_name(filename, content));
  if (!answer) {
    log::info(kTarget, "Save dialog cancelled by user");
    return nullptr;
  }
  const fs::path* path = std::get_if<fs::path>(&*answer);
  if (!path) return std::unexpected(std::string("Invalid file path"));
  if (auto ok = write_whole(*path, content); !ok)
    return std::unexpected(os_error_text(ok.error().err));
  std::string text = path_text(*path);
  // dump() quotes and escapes the path, so a line break in a file name stays on one log line.
  log::info(kTarget, "Transcript saved to: {}", nlohmann::json(text).dump());
  return text;
}

Reply save_transcript_to_directory(const std::string& content, const std::string& filename,
                                   const std::string& directory) {
  if (filename.empty()) return std::unexpected(std::string("Filename must not be empty"));
  // Both slash styles and the colon are refused, so "a/b", "a\b" and "C:x" all fail before
  // anything is created on disk.
  if (filename.find_first_of("/\\:") != std::string::npos)
    return std::unexpected(fmt::format("Filename must not contain path separators: {}", filename));
  if (filename == "." || filename == "..")
    return std::unexpected(fmt::format("Invalid filename: {}", filename));
  // With separators ruled out the name is one component; a NUL would still cut it short.
  if (filename.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("Invalid filename: {}", filename));

  fs::path dir(directory);
  // Must come before canonical(), which fails on a path that doesn't exist. Missing parent folders
  // are created as well.
  if (!directory.empty() && !metadata_readable(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(
          fmt::format("Failed to create directory: {}", os_error_text(ec.value())));
  }
  std::error_code ec;
  fs::path canonical = directory.empty() ? fs::path() : fs::canonical(dir, ec);
  // An empty directory never falls back to the working directory; it is reported as a folder that
  // doesn't exist.
  if (directory.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to resolve directory: {}", os_error_text(ec.value())));

  fs::path target = canonical / filename;
  // Compares against the resolved folder, with links and ".." already gone: "/home/u/x/../out"
  // becomes "/home/u/out", and "a.txt" in it has exactly that parent.
  if (target.parent_path() != canonical)
    return std::unexpected(
        fmt::format("Refusing to write outside target directory: {}", path_text(target)));
  if (auto ok = write_whole(target, content); !ok)
    return std::unexpected(fmt::format(
        "{}: {}", ok.error().at_create ? "Failed to create file" : "Failed to write file",
        os_error_text(ok.error().err)));
  std::string text = path_text(target);
  log::info(kTarget, "Transcript auto-saved to: {}", text);
  return text;
}

Reply pick_directory() {
  auto service = dialog_service();
  if (!service) return std::unexpected(std::string("Dialog service is not available"));
  auto answer = service->pick_folder();
  if (!answer) {
    log::info(kTarget, "Directory picker cancelled");
    return nullptr;
  }
  const fs::path* path = std::get_if<fs::path>(&*answer);
  if (!path) return std::unexpected(std::string("Invalid folder path"));
  std::string text = path_text(*path);
  log::info(kTarget, "Directory picked: {}", text);
  return text;
}

Reply open_directory(const std::string& path) {
  if (!metadata_readable(path))
    return std::unexpected(fmt::format("Directory does not exist: {}", path));
  // The WSL library folder alone decides here; the environment variables that wsl_paste_road reads
  // are not consulted.
  if (!metadata_readable(paste_config().wsl_lib_path)) {
    if (auto ok = start_detached({"xdg-open", path}); !ok)
      return std::unexpected("Failed to open directory: " + ok.error());
    return nullptr;
  }
  core::process::SpawnOptions o;
  o.argv = {"wslpath", "-w", path};
  o.capture_stdout = o.capture_stderr = true;
  auto r = core::process::run(o);
  if (!r) return std::unexpected("Failed to convert WSL path: " + r.error());
  // wslpath ran but refused the path, so Explorer gets it unconverted. Only a wslpath that could
  // not be run at all is an error.
  if (r->status != 0) {
    if (auto ok = start_detached({"explorer.exe", path}); !ok)
      return std::unexpected("Failed to open directory: " + ok.error());
    return nullptr;
  }
  // The output ends in a line break, which would otherwise become part of the argument passed to
  // Explorer.
  std::string win = unicode::sanitize(r->out);
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!win.empty() && ws(win.back())) win.pop_back();
  while (!win.empty() && ws(win.front())) win.erase(win.begin());
  if (auto ok = start_detached({"explorer.exe", win}); !ok)
    return std::unexpected("Failed to open directory in Explorer: " + ok.error());
  return nullptr;
}

}  // namespace murmurline::commands::output
