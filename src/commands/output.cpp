/*
 * Sends Ctrl+V to the focused program. simulate_paste lets a timer run out, moves the work to the
 * blocking pool and waits on a channel for the result. paste_keystroke_blocking then picks the
 * road: under WSL two helper scripts are written and started through wscript.exe, otherwise
 * paste_x11 does the work. The PowerShell script comes first, because the VBS launcher contains
 * its converted Windows path. The settings are shared state behind a mutex and are read as copies.
 */
#include "commands/output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "core/log.hpp"
#include "murmur_base/text.hpp"
#include "runtime/runtime.hpp"
#include "tokenizer/unicode.hpp"

namespace murmurline::commands::output {
namespace {

namespace fs = std::filesystem;
namespace log = core::log;
namespace unicode = tokenizer::unicode;
constexpr const char* kTarget = "murmurline_lib::commands::output";

using murmur::base::os_error_text;

std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}
// Holds the defaults of PasteConfig until set_paste_config replaces them. Touch it only with
// config_mutex held.
PasteConfig& config_slot() {
  static PasteConfig c;
  return c;
}

// A variable that is set but isn't valid Unicode counts as absent.
bool env_is_unicode(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && unicode::is_valid(v);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The helper folder must be ours alone: a directory (not a link) owned by us, mode 0700.
std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  // An existing entry is accepted for now, since the folder stays from one paste to the next; the
  // checks below decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error_text(errno));
  struct stat st {};
  // lstat, not stat: a link must show up as a link and fail the directory test, even if it points
  // to a folder of this user.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} is not a private directory of this user", dir.string()));
  // Repairs a folder that already existed with other permissions, e.g. 0755, or one whose mode the
  // umask narrowed at creation.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(os_error_text(errno));
  return {};
}

// Whole-file write that never follows a planted link and leaves the file 0600.
std::expected<void, std::string> write_private_file(const fs::path& path, const std::string& text) {
  // O_NOFOLLOW makes open fail if the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string err;
  // The mode given to open applies only to a newly created file, so an existing one is narrowed
  // here, before any text goes in. If that fails, the loop below is skipped and the file stays
  // empty.
  if (::fchmod(fd, 0600) != 0) err = os_error_text(errno);
  std::size_t off = 0;
  while (err.empty() && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = os_error_text(errno);
    } else {
      off += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && err.empty()) err = os_error_text(errno);
  if (!err.empty()) return std::unexpected(err);
  return {};
}

// could_not_run tells a wslpath that failed to run from one that ended with a non-zero status;
// paste_wsl chooses its message by it.
struct WslPathError {
  bool could_not_run;
  std::string text;
};
std::expected<std::string, WslPathError> wslpath(const std::string& linux_path) {
  core::process::SpawnOptions o;
  o.argv = {"wslpath", "-w", linux_path};
  o.capture_stdout = o.capture_stderr = true;
  auto r = core::process::run(o);
  if (!r) return std::unexpected(WslPathError{true, r.error()});
  if (r->status != 0) return std::unexpected(WslPathError{false, unicode::sanitize(r->err)});
  return std::string(murmur::base::trim_ascii(unicode::sanitize(r->out)));
}

// Success means that wscript.exe was started, not that the keystroke arrived: nothing waits for
// the scripts or reads their outcome. Both files are rewritten on every paste, so leftovers from
// an earlier run don't matter.
std::expected<void, std::string> paste_wsl(const PasteConfig& cfg) {
  fs::path dir = cfg.wsl_helper_dir.empty() ? default_wsl_helper_dir() : cfg.wsl_helper_dir;
  fs::path ps1 = dir / "murmurline_paste.ps1";
  fs::path vbs = dir / "murmurline_paste.vbs";
  if (auto ok = ensure_private_dir(dir); !ok)
    return std::unexpected("Failed to write PS1 helper: " + ok.error());
  if (auto ok = write_private_file(ps1, paste_ps1_text()); !ok)
    return std::unexpected("Failed to write PS1 helper: " + ok.error());
  auto win_ps1 = wslpath(ps1.string());
  if (!win_ps1)
    return std::unexpected(
        (win_ps1.error().could_not_run ? "Failed to run wslpath: " : "wslpath failed: ") +
        win_ps1.error().text);
  if (auto ok = write_private_file(vbs, paste_vbs_text(*win_ps1)); !ok)
    return std::unexpected("Failed to write VBS launcher: " + ok.error());
  auto win_vbs = wslpath(vbs.string());
  if (!win_vbs)
    return std::unexpected((win_vbs.error().could_not_run ? "Failed to run wslpath for VBS: "
                                                          : "wslpath failed for VBS: ") +
                           win_vbs.error().text);
  core::process::SpawnOptions o;
  o.argv = {"wscript.exe", "//nologo", *win_vbs};
  o.null_stdin = false;
  o.cwd = cfg.windows_cwd;
  auto child = core::process::spawn(o);
  if (!child) return std::unexpected("Failed to spawn wscript.exe: " + child.error());
  child->detach_reaped();
  log::info(kTarget,
            "Paste keystroke dispatched via SendInput (wscript -> hidden PS -> user32, WSL)");
  return {};
}

}  // namespace

// Defined in xdo_paste.cpp (keeps the X11 macros out of this file).
std::expected<void, std::string> paste_x11();

void set_paste_config(PasteConfig config) {
  std::lock_guard lock(config_mutex());
  config_slot() = std::move(config);
}
// Returns a copy, so the caller sees one consistent set of fields and holds no lock while it
// works.
PasteConfig paste_config() {
  std::lock_guard lock(config_mutex());
  return config_slot();
}

fs::path default_wsl_helper_dir() {
  return fs::path(fmt::format("/tmp/murmurline-{}", ::geteuid()));
}

void set_wsl_helper_cwd(core::process::SpawnOptions& options) { options.cwd = fs::path("/mnt/c"); }

// Either variable is enough; the library folder is looked up only if neither counts.
bool wsl_paste_road() {
  if (env_is_unicode("WSL_DISTRO_NAME") || env_is_unicode("WSL_INTEROP")) return true;
  return path_exists(paste_config().wsl_lib_path);
}

// On the WSL road this writes files and waits for wslpath twice, so call it from a thread that may
// block.
std::expected<void, std::string> paste_keystroke_blocking() {
  PasteConfig cfg = paste_config();
  if (wsl_paste_road()) return paste_wsl(cfg);
  return paste_x11();
}

// The layout is that of the 64-bit INPUT structure: 40 bytes, with the keyboard part from offset
// 8. SendInput rejects a size that doesn't match. The closing '@ must stay at the start of its
// line, or PowerShell doesn't end the here-string. All four key events go in one call, so no other
// input can slip between them.
std::string paste_ps1_text() {
  static const char* lines[] = {
      "",
      "Add-Type @'",
      "using System;",
      "using System.Runtime.InteropServices;",
      "public class KbSend {",
      "    [StructLayout(LayoutKind.Explicit, Size=40)]",
      "    struct INPUT {",
      "        [FieldOffset(0)]  public int    type_;",
      "        [FieldOffset(8)]  public ushort wVk;",
      "        [FieldOffset(10)] public ushort wScan;",
      "        [FieldOffset(12)] public uint   dwFlags;",
      "        [FieldOffset(16)] public uint   time;",
      "        [FieldOffset(24)] public IntPtr dwExtraInfo;",
      "    }",
      "    [DllImport(\"user32.dll\", SetLastError=true)]",
      "    static extern uint SendInput(uint nInputs, INPUT[] pInputs, int cbSize);",
      "    public static void PasteCtrlV() {",
      "        int sz = Marshal.SizeOf(typeof(INPUT));",
      "        INPUT[] inp = new INPUT[4];",
      "        inp[0].type_ = 1; inp[0].wVk = 0x11;                     // Ctrl down",
      "        inp[1].type_ = 1; inp[1].wVk = 0x56;                     // V down",
      "        inp[2].type_ = 1; inp[2].wVk = 0x56; inp[2].dwFlags = 2; // V up",
      "        inp[3].type_ = 1; inp[3].wVk = 0x11; inp[3].dwFlags = 2; // Ctrl up",
      "        SendInput(4, inp, sz);",
      "    }",
      "}",
      "'@",
      "[KbSend]::PasteCtrlV()",
  };
  std::string out;
  for (const char* l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// The 0 hides the window and False makes Run return at once. The path lands unquoted inside a
// VBScript string, so it must contain neither spaces nor double quotes.
std::string paste_vbs_text(const std::string& windows_script_path) {
  return "Set sh = CreateObject(\"WScript.Shell\")\r\n"
         "sh.Run \"powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File " +
         windows_script_path + "\", 0, False\r\n";
}

Reply simulate_paste() {
  // The wait is read when the command starts; the paste itself takes a fresh copy of the settings
  // later.
  auto wait = paste_config().pre_paste_wait;
  // The wait runs on the timer so no worker sleeps; the keystroke itself on the blocking pool.
  auto [tx, rx] = runtime::channel<std::expected<void, std::string>>();
  auto timer = runtime::Timer::after(wait, [tx = std::move(tx)]() mutable {
    // The task owns the only sender: if it dies without a result the receiver sees that.
    (void)runtime::spawn_blocking([tx = std::move(tx)]() { tx.send(paste_keystroke_blocking()); });
  });
  auto got = rx.recv();
  if (!got)
    return std::unexpected(std::string("spawn_blocking join error: task ended without a result"));
  // Two layers: got is empty if the task vanished, while the value inside carries the paste's own
  // error.
  if (!*got) return std::unexpected(got->error());
  return nullptr;
}

// Neither permission command asks the system anything; both answer true at once.
Reply get_paste_permission_granted() { return true; }
Reply request_paste_permission() { return true; }
Reply open_accessibility_system_settings() {
  return std::unexpected(
      std::string("open_accessibility_system_settings is only supported on macOS"));
}

}  // namespace murmurline::commands::output
