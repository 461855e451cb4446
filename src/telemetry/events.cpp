/*
 * Decides whether a usage event may go out, builds its JSON properties and puts it on the
 * telemetry client's queue. The reporters for launches, updates, daily use, models, settings and
 * graphics go through track_event, which asks the user gate first and then looks for a client;
 * report_panic makes the same checks itself and flushes at once. What was already reported is
 * remembered in marker files across runs, and in a locked key set and an atomic flag within one
 * run. The client has to exist before an event is raised, or the event is dropped.
 */
#include "telemetry/events.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app_config/app_config.hpp"
#include "audio/recorder.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "gpu_probe/gpu_probe.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/utf8.hpp"
#include "settings/hooks.hpp"
#include "telemetry/client.hpp"
#include "transcription_dispatch/engines.hpp"
#include "vad/open_mic.hpp"

namespace murmurline::telemetry {
namespace log = core::log;
using nlohmann::json;

namespace {
constexpr const char* kArch = "x86_64";

// White space as Unicode counts it, for the opt-out values.
using murmur::base::trim_ascii;
using murmur::base::trim_unicode;

// A file that cannot be opened or read, or is not UTF-8, counts as no marker. An empty file gives
// an empty string instead, so callers have to handle both.
std::optional<std::string> read_marker(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad() || !core::valid_utf8(ss.str())) return std::nullopt;
  return ss.str();
}

// Follows symbolic links, and a stat failure of whatever kind, such as a denied directory, reads
// as absent.
bool exists_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A clock set before 1970 gives nullopt, since a negative count would turn into a huge unsigned
// number.
std::optional<std::uint64_t> now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (s.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.count());
}

// Steps 1 and 2 of the gate: whether the user lets events go at all.
bool allowed_by_user() {
  // The environment comes first, so an opt-out there answers without loading settings. Settings
  // that fail to load do not block: only a loaded `telemetry_enabled` of false does.
  if (telemetry_opted_out()) return false;
  auto s = settings::load_settings();
  return !(s && !s->telemetry_enabled);
}

std::mutex g_once_mu;
// Callers hold g_once_mu while they use the set. It is allocated once and not destroyed, so it
// stays valid for threads still running while statics are torn down at exit.
std::set<std::string>& once_keys() {
  static auto* keys = new std::set<std::string>();
  return *keys;
}
std::atomic<bool> g_gpu_sent{false};
}  // namespace

bool value_opts_out(std::string_view value) {
  if (!core::valid_utf8(value)) return false;
  std::string v(trim_unicode(value));
  // Folds ASCII letters only, independent of the locale: " False " becomes "false" and does not
  // opt out, while "no" does.
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(v.empty() || v == "0" || v == "false");
}

bool telemetry_opted_out() {
  // One opting-out variable is enough: DO_NOT_TRACK=0 does not cancel MURMURLINE_NO_TELEMETRY=1.
  // The environment is read again on each call.
  for (const char* name : {"DO_NOT_TRACK", "MURMURLINE_NO_TELEMETRY"}) {
    const char* v = std::getenv(name);
    if (v && value_opts_out(v)) return true;
  }
  return false;
}

void track_event(const std::string& name, std::optional<json> props) {
  if (!allowed_by_user()) return;
  if (!telemetry_client()) {
    log::debug(kTarget, "Telemetry event '{}' dropped: client not initialized", name);
    return;
  }
  enqueue_telemetry_event(name, std::move(props));
}

void telemetry_session_once(const std::string& name, const std::string& key,
                            std::optional<json> props) {
  // Asked before the key is inserted, so an event the user blocks does not use up its key and can
  // still go out if telemetry is enabled later in the session.
  if (!allowed_by_user()) return;
  {
    std::lock_guard lock(g_once_mu);
    // Testing and inserting in one step under the lock lets one of several racing threads through.
    // The key decides, not the name: two names sharing a key send one event. The lock ends before
    // track_event runs.
    if (!once_keys().insert(key).second) return;
  }
  track_event(name, std::move(props));
}

std::expected<json, std::string> track_login_intent() {
  telemetry_session_once("login_intent", "login_intent");
  return nullptr;
}

std::expected<json, std::string> telemetry_report_first_run() {
  report_first_launch();
  report_app_updated(std::string(app_config::kVersion));
  report_daily_active();
  return nullptr;
}

// ---- markers and reports -----------------------------------------------------------------

std::optional<std::filesystem::path> telemetry_marker_path(std::string_view file_name) {
  auto dir = core::paths::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "murmurline" / std::string(file_name);
}

std::optional<std::filesystem::path> daily_active_marker_path() {
  return telemetry_marker_path(".daily_active_ts");
}

void write_marker_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Truncates, so a shorter new value leaves no tail of the old one. Directory errors are ignored
  // above because this open then fails, and failures are not reported to the caller.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  // write may take only part of the bytes, so the loop resumes at `done`. An interrupted call is
  // retried; another error or a zero return ends the loop.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Looks only at whether the files exist, without opening them.
std::string telemetry_auth_state() {
  auto marker = telemetry_marker_path("auth_store.json");
  if (marker && exists_at(*marker)) return "authenticated";
  auto data = core::paths::app_local_data_dir();
  if (data && exists_at(*data / "auth_session.json")) return "authenticated";
  return "pre_login";
}

void report_first_launch() {
  // Returning here leaves no marker, so a launch under the environment opt-out can still be
  // reported by a later run without it. The `telemetry_enabled` setting is checked only in
  // track_event, and the marker is written either way.
  if (telemetry_opted_out()) return;
  auto marker = telemetry_marker_path(".first_launch_done");
  if (!marker || exists_at(*marker)) return;
  track_event("first_launch", json{{"arch", kArch}});
  write_marker_file(*marker, "1");
}

void report_app_updated(const std::string& app_version) {
  // The substitute keeps the marker from being blank, which the next run would take for no stored
  // version.
  const std::string current = app_version.empty() ? "0.0.0" : app_version;
  auto marker = telemetry_marker_path(".last_version");
  if (!marker) return;
  auto stored = read_marker(*marker);
  // Without a stored version there is nothing to compare, so the current one is recorded and no
  // event is sent.
  if (!stored) {
    write_marker_file(*marker, current);
    return;
  }
  std::string previous(trim_ascii(*stored));
  if (previous.empty()) {
    write_marker_file(*marker, current);
    return;
  }
  // A plain text comparison, so going back to an older version is reported too.
  if (previous != current) {
    track_event("app_updated", json{{"from", previous}, {"to", current}});
    write_marker_file(*marker, current);
  }
}

bool daily_active_due(const std::optional<std::string>& stamp, std::optional<std::uint64_t> now) {
  if (!stamp) return true;
  std::string text(trim_ascii(*stamp));
  std::string_view digits(text);
  // from_chars does not accept a leading plus, so one is removed here; "+120" reads as 120.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return true;
  std::uint64_t stored = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stored);
  // A number too large for 64 bits counts as an unusable stamp and sends. The clock is looked at
  // only after this, so a bad stamp sends even when the time is unknown.
  if (ec != std::errc() || end != digits.data() + digits.size()) return true;
  if (!now) return false;
  // A stamp in the future gives 0 instead of wrapping to a huge value. With 1000000 stored,
  // 1086399 is 86399 seconds later and waits; 1086400 is due.
  std::uint64_t elapsed = *now > stored ? *now - stored : 0;
  return elapsed >= 86400;
}

void report_daily_active() {
  auto marker = daily_active_marker_path();
  // Without a marker path there is no stamp to consult, so the event is attempted on each call.
  if (marker && !daily_active_due(read_marker(*marker), now_seconds())) return;
  auto s = settings::load_settings();
  std::string mode = s && s->recording_mode ? *s->recording_mode : "push_to_talk";
  track_event(
      "daily_active",
      json{{"arch", kArch}, {"auth_state", telemetry_auth_state()}, {"recording_mode", mode}});
  // Stamped even if the gate dropped the event. An unknown clock stores 0, which is due again as
  // soon as the clock works.
  if (marker) write_marker_file(*marker, std::to_string(now_seconds().value_or(0)));
}

// ---- events of other modules ---------------------------------------------------------------

void track_model_changed(const std::string& model) {
  track_event("model_changed", json{{"model", model}});
}

void track_settings_saved(const settings::AppSettings& s) {
  track_event("settings_saved", json{{"append_space_incomplete", s.append_space_incomplete},
                                     {"language", s.language},
                                     {"output_to", s.output_to},
                                     {"recording_mode", s.recording_mode.value_or("push_to_talk")},
                                     {"remove_filler_words", s.remove_filler_words},
                                     {"transform_enabled", s.transform_enabled},
                                     {"use_numeric_digits", s.use_numeric_digits}});
}

// Limits are inclusive MiB counts: 4095 gives "<4GB", 4096 gives "4-8GB", and 16384 already gives
// ">16GB".
std::string vram_bucket(std::optional<std::uint64_t> mib) {
  if (!mib) return "unknown";
  if (*mib <= 4095) return "<4GB";
  if (*mib <= 8191) return "4-8GB";
  if (*mib <= 16383) return "8-16GB";
  return ">16GB";
}

void gpu_telemetry_props() {
  // The exchange lets only the first caller in the process continue, even when several arrive
  // together. The flag is set before the gate, so a dropped event also uses up the turn.
  if (g_gpu_sent.exchange(true)) return;
  auto s = settings::load_settings();
  std::string backend =
      s && s->execution_provider && *s->execution_provider == "cuda" ? "cuda" : "cpu";
  auto gpu = gpu_probe::gpu_probe_cached();
  track_event("gpu_backend",
              json{{"backend", backend},
                   {"vram_bucket", vram_bucket(gpu ? std::optional(gpu->vram_mb) : std::nullopt)}});
}

// ---- panics --------------------------------------------------------------------------------

std::string panic_location(std::string_view file, std::uint32_t line) {
  std::string path(file);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string kept;
  // Cutting at the last "/src/" removes the directories of the build machine:
  // "/home/u/src/app/src/net/io.cpp" at 12 gives "src/net/io.cpp:12". A path that merely starts
  // with "src/" has no such match and keeps its file name alone.
  if (auto at = path.rfind("/src/"); at != std::string::npos) {
    kept = path.substr(at + 1);
  } else {
    auto slash = path.rfind('/');
    kept = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return fmt::format("{}:{}", kept, line);
}

std::string panic_thread_name() {
  // On Linux the main thread's id equals the process id.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "unnamed";
  // A thread nobody named carries the program's name, inherited from the main thread.
  std::string own(name);
  std::string process;
  if (std::ifstream comm("/proc/self/comm"); comm) std::getline(comm, process);
  if (own.empty() || own == process) return "unnamed";
  return own;
}

void report_panic(const std::string& location) {
  if (!telemetry_opted_out()) {
    auto s = settings::load_settings();
    // The same conditions as track_event, but without its debug line when the client is missing.
    if (!(s && !s->telemetry_enabled) && telemetry_client())
      enqueue_telemetry_event("app_panic",
                              json{{"location", location}, {"thread", panic_thread_name()}});
  }
  // Sends on this thread with its own bound, so a panic inside a runtime task cannot wait
  // on the runtime it is part of.
  flush_telemetry_blocking();
}

// ---- hooks ---------------------------------------------------------------------------------

void install_telemetry_hooks() {
  settings::hooks::Telemetry t;
  t.client_set = [] { return telemetry_client() != nullptr; };
  t.opted_out = telemetry_opted_out;
  t.track_model_changed = track_model_changed;
  t.track_settings_saved = track_settings_saved;
  // Goes straight to the queue, so the checks in track_event do not apply to names sent through
  // this slot.
  t.enqueue_event = [](const std::string& name) { enqueue_telemetry_event(name); };
  t.flush_queue = flush_telemetry_queue;
  settings::hooks::set_telemetry(std::move(t));

  transcription::TelemetryHooks h;
  h.mark_activity = mark_telemetry_activity;
  h.track_event = [](const std::string& name, const json& props) { track_event(name, props); };
  h.gpu_props = gpu_telemetry_props;
  transcription::set_telemetry_hooks(std::move(h));

  audio::recorder::set_recording_activity_hook(mark_telemetry_activity);
  // The transcription slot holds the same function; whichever fires first sends the event and the
  // other call returns at once.
  vad::open_mic::set_gpu_telemetry_hook(gpu_telemetry_props);
}

}  // namespace murmurline::telemetry
