#pragma once
// Output commands: the paste keystroke and transcript files / directories.
// Log target of everything here: "murmurline_lib::commands::output".
//
// Commands for the dispatcher (camelCase argument names as sent by the pages):
//   simulate_paste()                                   -> null | error text
//   get_paste_permission_granted()                     -> true
//   request_paste_permission()                         -> true
//   open_accessibility_system_settings()               -> error text, always
//   save_transcript_dialog(content, filename)          -> path | null (cancelled) | error
//   save_transcript_to_directory(content, filename, directory) -> path | error
//   pick_directory()                                   -> path | null (cancelled) | error
//   open_directory(path)                               -> null | error
// The dialog commands block the calling worker while the dialog is open; the desktop layer
// installs the real dialog service with set_dialog_service().
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/process.hpp"

namespace murmurline::commands::output {

using Reply = std::expected<nlohmann::json, std::string>;

// ---- Paste keystroke ------------------------------------------------------------------

// Where the paste road looks and writes; tests point these elsewhere.
struct PasteConfig {
  std::filesystem::path wsl_lib_path = "/usr/lib/wsl/lib";
  // Private per-user folder for the WSL helper scripts; empty = default_wsl_helper_dir().
  std::filesystem::path wsl_helper_dir;
  std::filesystem::path windows_cwd = "/mnt/c";
  std::chrono::milliseconds pre_paste_wait{100};
};
void set_paste_config(PasteConfig config);
PasteConfig paste_config();

// "/tmp/murmurline-<uid>": the launcher passes the script path to PowerShell unquoted, so the
// folder must hold no spaces (TMPDIR is not used for that reason).
std::filesystem::path default_wsl_helper_dir();

// Gives a Windows program started from WSL the working directory "/mnt/c".
void set_wsl_helper_cwd(core::process::SpawnOptions& options);

bool wsl_paste_road();  // the road choice of paste_keystroke_blocking
std::expected<void, std::string> paste_keystroke_blocking();

// The helper texts written on the WSL road.
std::string paste_ps1_text();
std::string paste_vbs_text(const std::string& windows_script_path);

Reply simulate_paste();
Reply get_paste_permission_granted();
Reply request_paste_permission();
Reply open_accessibility_system_settings();

// ---- Dialogs ----------------------------------------------------------------------------

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
// What a dialog answers: a local path, or a URL the service could not map to one.
struct DialogUrl {
  std::string url;
};
using DialogAnswer = std::variant<std::filesystem::path, DialogUrl>;

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Blocking; nullopt when the user cancels.
  virtual std::optional<DialogAnswer> save_file(const std::vector<DialogFilter>& filters,
                                                const std::string& proposed_name) = 0;
  virtual std::optional<DialogAnswer> pick_folder() = 0;
};
void set_dialog_service(std::shared_ptr<DialogService> service);

// ---- Transcript files -------------------------------------------------------------------

enum class TranscriptFileKind { Txt, Json, Srt };
TranscriptFileKind transcript_file_kind(const std::string& content);
std::string proposed_file_name(const std::string& filename, const std::string& content);

Reply save_transcript_dialog(const std::string& content, const std::string& filename);
Reply save_transcript_to_directory(const std::string& content, const std::string& filename,
                                   const std::string& directory);
Reply pick_directory();
Reply open_directory(const std::string& path);

}  // namespace murmurline::commands::output
