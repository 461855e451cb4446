/*
 * Maps command names to handlers and runs them for incoming calls. A call is looked up in one
 * constant table, its arguments are decoded from JSON by key, the owning module's function runs,
 * and its result is converted to one common reply type. Decoding failures, absent application
 * state and exceptions end as error replies through the same callback. Entries marked sync run
 * inside dispatch; the others run in a spawned task on copies of the request, so the caller's data
 * need not outlive the call.
 */
#include "app/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "app/platform_commands.hpp"
#include "app/window.hpp"
#include "audio/devices.hpp"
#include "audio/recorder.hpp"
#include "audio/system_info.hpp"
#include "auth/commands.hpp"
#include "auth/deep_link.hpp"
#include "commands/output.hpp"
#include "commands/transform.hpp"
#include "core/json_read.hpp"
#include "custom_models/commands.hpp"
#include "model_download/download_lock.hpp"
#include "model_download/model_download.hpp"
#include "murmur_shell/shell.hpp"
#include "release_info/release_info.hpp"
#include "runtime/runtime.hpp"
#include "settings/commands.hpp"
#include "settings/sync.hpp"
#include "telemetry/events.hpp"
#include "transcription/execution_provider.hpp"
#include "transcription/model_detection.hpp"
#include "transcription_dispatch/commands.hpp"
#include "transcription_dispatch/debug_log.hpp"
#include "transcription_dispatch/presence.hpp"
#include "vad/open_mic.hpp"
#include "vad/threshold_meter.hpp"

namespace murmurline::app {
namespace {

using core::json_read::invalid_args;
using nlohmann::json;
using nlohmann::ordered_json;

// ---- argument decoding --------------------------------------------------------------------

// The raw value of `key`, or the decoding failure (bytes payload, missing key).
std::expected<const json*, std::string> raw_arg(const Call& c, std::string_view key,
                                                bool optional) {
  // Tested before the lookup and regardless of `optional`, so a bytes payload is an error even for
  // an argument that may be left out.
  if (c.bytes_payload) {
    return std::unexpected(invalid_args(
        key, c.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    c.command, key)));
  }
  // Missing arguments and arguments that are not an object are treated like an object without the
  // key. The returned pointer refers into c.args and is valid only as long as that JSON is.
  if (c.args && c.args->is_object()) {
    auto it = c.args->find(key);
    if (it != c.args->end()) return &*it;
  }
  // Success with a null pointer means "absent", which is distinct from a pointer to a JSON null.
  // Only callers that pass optional = true have to test for it.
  if (optional) return nullptr;
  return std::unexpected(invalid_args(
      key, c.command, fmt::format("command {} missing required key {}", c.command, key)));
}

// Decodes a required argument. A key that is present with the value null passes raw_arg, so it is
// the reader for T that accepts or rejects it.
template <class T>
std::expected<T, std::string> arg(const Call& c, std::string_view key) {
  auto raw = raw_arg(c, key, false);
  if (!raw) return std::unexpected(raw.error());
  // Handlers that ask for raw JSON get the value as it came, null included, and do their own
  // checking.
  if constexpr (std::is_same_v<T, json>) {
    return **raw;
  } else {
    T out{};
    // A reader failure is wrapped with the key and the command name, so the page can tell which
    // argument of which command was wrong. The partly filled `out` is discarded.
    if (auto r = core::json_read::read(core::json_read::from_json(**raw), out); !r)
      return std::unexpected(invalid_args(key, c.command, r.error().text()));
    return out;
  }
}

// String-or-null: absent and null are none.
template <class T>
std::expected<std::optional<T>, std::string> opt_arg(const Call& c, std::string_view key) {
  auto raw = raw_arg(c, key, true);
  if (!raw) return std::unexpected(raw.error());
  // The pointer test must come first, as an absent key gives no value to ask for null. Thus {} and
  // {"deviceId": null} both yield an empty optional, while a value the reader rejects is still an
  // error rather than "none".
  if (!*raw || (*raw)->is_null()) return std::optional<T>{};
  T out{};
  if (auto r = core::json_read::read(core::json_read::from_json(**raw), out); !r)
    return std::unexpected(invalid_args(key, c.command, r.error().text()));
  return std::optional<T>(std::move(out));
}

// Expands to several statements that need a Call named `c` and an enclosing function returning a
// reply. ARG(std::string, url, "url") declares url_arg, returns early if it failed, then binds
// `url` to the value inside it, so `url` lives as long as the handler's scope. With several ARG
// lines the first failing one decides the error. It must not be the unbraced body of an if.
#define ARG(T, var, key)                                     \
  auto var##_arg = arg<T>(c, key);                           \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto& var = *var##_arg
// Same expansion, but `var` is a std::optional<T>&, so handlers pass the optional on or choose a
// default themselves.
#define OPT_ARG(T, var, key)                                 \
  auto var##_arg = opt_arg<T>(c, key);                       \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto& var = *var##_arg

// ---- reply adapters -----------------------------------------------------------------------

OrderedReply from(std::expected<json, std::string> r) {
  // The overload is chosen by the handler's return type. Plain json keeps object members sorted by
  // key, so that order carries over into the ordered reply; a handler that needs another order has
  // to return ordered_json or JSON text.
  if (!r) return std::unexpected(std::move(r.error()));
  return ordered_json(std::move(*r));
}
OrderedReply from(std::expected<ordered_json, std::string> r) { return r; }
// A structured error is moved on as it is instead of being flattened to text, so the reply's error
// type has to accept both a string and a CommandError.
OrderedReply from(std::expected<json, core::CommandError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ordered_json(std::move(*r));
}
// Modules that fix member order or number forms reply ready JSON text.
OrderedReply from(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an error reply. Parsing into ordered_json keeps the members in the order the module wrote
  // them.
  auto parsed = ordered_json::parse(*r, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::string("invalid reply text"));
  return parsed;
}

// The reply of a command whose state the application did not manage.
std::string state_not_managed(const Call& c) {
  // Shared by the state wrappers below, so a missing state reads the same whichever module's
  // command was called.
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before "
      "using this command",
      c.command);
}

// A call without an application gives null just like a missing state, so the wrappers need a
// single test for both.
template <class T>
std::shared_ptr<T> state_of(const Call& c) {
  return c.app ? c.app->state<T>() : nullptr;
}

// For handlers that take nothing but the recorder state. The two overloads differ only in the
// error type of the function pointer, so naming the handler in the table selects the right one.
// The local shared_ptr keeps the state alive until the handler has returned.
OrderedReply with_recorder(
    const Call& c, std::expected<json, std::string> (*fn)(audio::recorder::RecorderState&)) {
  auto state = state_of<audio::recorder::RecorderState>(c);
  if (!state) return std::unexpected(state_not_managed(c));
  return from(fn(*state));
}

OrderedReply with_recorder(
    const Call& c, std::expected<json, core::CommandError> (*fn)(audio::recorder::RecorderState&)) {
  auto state = state_of<audio::recorder::RecorderState>(c);
  if (!state) return std::unexpected(state_not_managed(c));
  return from(fn(*state));
}

// `fn` runs before this returns, so callers may capture decoded arguments by reference. It must
// not keep the state reference beyond its own run, since the shared_ptr is released on return.
OrderedReply with_vad(const Call& c, const std::function<OrderedReply(vad::VadState&)>& fn) {
  auto state = state_of<vad::VadState>(c);
  if (!state) return std::unexpected(state_not_managed(c));
  return fn(*state);
}

// Takes a callable rather than a function pointer, for handlers that need decoded arguments beside
// the state or that convert the reply themselves. As with with_vad, captures by reference are fine
// because it is called at once.
OrderedReply with_recorder_state(
    const Call& c, const std::function<OrderedReply(audio::recorder::RecorderState&)>& fn) {
  auto state = state_of<audio::recorder::RecorderState>(c);
  if (!state) return std::unexpected(state_not_managed(c));
  return fn(*state);
}

// ---- the table ----------------------------------------------------------------------------
namespace ss = murmurline::settings;
namespace sy = murmurline::settings::sync;
namespace si = murmurline::audio::system_info;
namespace dv = murmurline::audio::devices;
namespace tr = murmurline::transcription;
namespace md = murmurline::model_download;
namespace out = murmurline::commands::output;
namespace tf = murmurline::commands::transform;
namespace om = murmurline::vad::open_mic;
namespace cm = murmurline::custom_models::commands;

// Builds one table entry whose body becomes a lambda without captures, so a body can use only `c`,
// what it decodes from it, and names at namespace scope. The body is a single macro parameter: a
// comma outside round parentheses would split it, and braces or square brackets do not protect it.
// That is why braced lists in the table sit inside call parentheses. The (void)c line serves
// bodies that take no arguments.
#define CMD(name, sync, body)                       \
  CommandEntry {                                    \
    name, sync, [](const Call& c) -> OrderedReply { \
      (void)c;                                      \
      body                                          \
    }                                               \
  }

// The second field decides where a command runs: true means on the caller's thread before dispatch
// returns, so such a handler holds up the caller for as long as it works; false means in a spawned
// task. The array size has to be kept in step with the entries: one too many does not compile, and
// one too few leaves a trailing entry without a name or handler. Key strings such as
// "schemaVersion" are what the caller has to send and are matched exactly.
const std::array<CommandEntry, 98> kCommands{{
    // Application shell
    CMD("is_wsl", true, return from(is_wsl());),
    CMD("open_url", true, ARG(std::string, url, "url"); return from(open_url(url));),
    CMD("get_system_locale", true, return from(get_system_locale());),
    CMD("check_ort_available", true, return from(check_ort_available());),
    CMD("set_dictation_key_remap", true, ARG(bool, enabled, "enabled");
        return from(set_dictation_key_remap(enabled));),
    CMD("show_main_window", true, if (!c.app) return ordered_json(nullptr);
        return show_main_window(*c.app);),
    CMD("get_cuda_plugin_status", false, return get_cuda_plugin_status();),
    CMD("install_cuda_plugin", false, return from(install_cuda_plugin());),
    CMD("cancel_cuda_plugin_install", false, return from(cancel_cuda_plugin_install());),
    CMD("uninstall_cuda_plugin", false, return from(uninstall_cuda_plugin());),
    // Settings and cloud settings sync
    CMD("get_settings", false, return from(ss::get_settings());),
    CMD("save_settings", false, ARG(json, settings, "settings");
        return from(ss::save_settings(settings));),
    CMD("update_settings_patch", false, ARG(json, patch, "patch");
        return from(ss::update_settings_patch(patch));),
    CMD("set_mcp_server_enabled", false, ARG(bool, enabled, "enabled");
        return from(ss::set_mcp_server_enabled(enabled));),
    CMD("get_language_setting", false, return from(ss::get_language_setting());),
    CMD("save_language_setting", false, ARG(std::string, language, "language");
        return from(ss::save_language_setting(language));),
    CMD("get_available_models", false, return ordered_json(ss::get_available_models());),
    CMD("cloud_settings_snapshot", false, return from(sy::cloud_settings_snapshot());),
    CMD("cloud_settings_apply", false, ARG(std::uint32_t, schema_version, "schemaVersion");
        ARG(json, settings, "settings");
        return from(sy::cloud_settings_apply(schema_version, settings));),
    CMD("cloud_settings_apply_pending", false, ARG(json, kind, "kind");
        return from(sy::cloud_settings_apply_pending(kind));),
    CMD("cloud_settings_dismiss_pending", false, ARG(json, kind, "kind");
        return from(sy::cloud_settings_dismiss_pending(kind));),
    // Audio capture and voice activity detection
    CMD("check_microphone_available", false, return from(dv::check_microphone_available());),
    CMD("get_audio_input_devices", false, return from(dv::get_audio_input_devices());),
    CMD("request_microphone_permission", false, return from(dv::request_microphone_permission());),
    CMD("get_microphone_permission_status", false,
        return from(dv::get_microphone_permission_status());),
    CMD("open_microphone_system_settings", false,
        return from(dv::open_microphone_system_settings());),
    CMD("start_audio_recording", false,
        return with_recorder(c, audio::recorder::start_audio_recording);),
    CMD("stop_audio_recording_and_transcribe", false,
        return with_recorder(c, audio::recorder::stop_audio_recording_and_transcribe);),
    CMD("start_audio_recording_with_vad", false, ARG(float, threshold, "threshold");
        ARG(std::uint64_t, silence_timeout_ms, "silenceTimeoutMs"); return with_recorder_state(
            c,
            [&](auto& st) {
              // The references to threshold and silence_timeout_ms are still valid here, because
              // the wrapper calls this lambda while the handler's decoded arguments are in scope.
              return from(om::start_audio_recording_with_vad(st, threshold, silence_timeout_ms));
            });),
    CMD("transcribe_open_mic_chunk", false,
        return with_recorder_state(
            c, [](auto& st) { return from(om::transcribe_open_mic_chunk(st)); });),
    CMD("reset_recording_state", false,
        return with_recorder(c, audio::recorder::reset_recording_state);),
    CMD("is_wsl_environment", false, return from(si::is_wsl_environment());),
    CMD("get_system_info", false, return from(si::get_system_info());),
    CMD("open_url_wsl", false, ARG(std::string, url, "url"); return from(si::open_url_wsl(url));),
    CMD("open_url_windows", true, ARG(std::string, url, "url");
        return from(si::open_url_windows(url));),
    CMD("open_url_linux", false, ARG(std::string, url, "url");
        return from(si::open_url_linux(url));),
    CMD("open_url_mac", false, ARG(std::string, url, "url"); return from(si::open_url_mac(url));),
    CMD("copy_to_windows_clipboard", false, ARG(std::string, text, "text");
        return from(si::copy_to_windows_clipboard(text));),
    CMD("start_vad_test", false, OPT_ARG(std::string, device_id, "deviceId");
        return with_vad(c, [&](auto& st) { return from(vad::start_vad_test(st, device_id)); });),
    CMD("stop_vad_test", false,
        return with_vad(c, [](auto& st) { return from(vad::stop_vad_test(st)); });),
    CMD("set_vad_threshold", true, ARG(std::uint8_t, threshold, "threshold");
        return with_vad(c, [&](auto& st) { return from(vad::set_vad_threshold(st, threshold)); });),
    CMD("is_vad_test_running", true,
        return with_vad(c, [](auto& st) { return from(vad::is_vad_test_running(st)); });),
    // Transcription dispatch and execution providers
    CMD("transcribe_audio", false, ARG(std::string, file_path, "filePath");
        return from(tr::transcribe_audio(file_path));),
    CMD("check_whisper_model_exists", false, return from(tr::check_whisper_model_exists());),
    CMD("check_selected_model_exists", false, return from(tr::check_selected_model_exists());),
    CMD("check_models_exist", false, return from(tr::check_models_exist());),
    CMD("download_whisper_model", false, OPT_ARG(std::string, model_type, "modelType");
        return from(md::download_whisper_model(model_type));),
    CMD("cancel_model_download", false, return from(md::cancel_model_download());),
    CMD("switch_model_download", false, ARG(std::string, model_type, "modelType");
        return from(md::switch_model_download(model_type));),
    CMD("get_debug_logs", false, return from(tr::get_debug_logs());),
    CMD("delete_model", false, ARG(std::string, model_type, "modelType");
        return from(tr::delete_model(model_type));),
    CMD("check_partial_download", false, ARG(std::string, model_type, "modelType");
        return from(tr::check_partial_download(model_type));),
    CMD("delete_partial_download", false, ARG(std::string, model_type, "modelType");
        return from(tr::delete_partial_download(model_type));),
    CMD("preload_whisper_model", false, return from(tr::preload_whisper_model());),
    CMD("clear_whisper_model_cache", true, return from(tr::clear_whisper_model_cache());),
    CMD("unload_model", true, return from(tr::unload_model());),
    CMD("get_models_dir", true, return from(tr::get_models_dir());),
    CMD("maybe_auto_detect_model", false, return tr::maybe_auto_detect_model();),
    CMD("force_auto_detect_model", false, return tr::force_auto_detect_model();),
    CMD("get_model_recommendation", false, return tr::get_model_recommendation();),
    CMD("reset_model_detection", false, return tr::reset_model_detection();),
    CMD("get_execution_provider", false, return tr::get_execution_provider();),
    CMD("set_preferred_execution_provider", false, ARG(std::string, provider, "provider");
        return tr::set_preferred_execution_provider(provider);),
    CMD("list_ort_devices", false, return tr::list_ort_devices();),
    CMD("test_cuda_env_paths", false, return tr::test_cuda_env_paths();),
    // Text transforms and output
    CMD("simulate_paste", false, return from(out::simulate_paste());),
    CMD("get_paste_permission_granted", false, return from(out::get_paste_permission_granted());),
    CMD("request_paste_permission", false, return from(out::request_paste_permission());),
    CMD("open_accessibility_system_settings", false,
        return from(out::open_accessibility_system_settings());),
    CMD("save_transcript_dialog", false, ARG(std::string, content, "content");
        ARG(std::string, filename, "filename");
        return from(out::save_transcript_dialog(content, filename));),
    CMD("save_transcript_to_directory", false, ARG(std::string, content, "content");
        ARG(std::string, filename, "filename"); ARG(std::string, directory, "directory");
        return from(out::save_transcript_to_directory(content, filename, directory));),
    CMD("pick_directory", false, return from(out::pick_directory());),
    CMD("open_directory", false, ARG(std::string, path, "path");
        return from(out::open_directory(path));),
    CMD("transform_text", false, ARG(std::string, text, "text");
        OPT_ARG(std::string, rules, "rules"); return from(tf::transform_text(text, rules));),
    CMD("preload_transform_model", false, return from(tf::preload_transform_model());),
    CMD("is_transform_model_loaded", false, return from(tf::is_transform_model_loaded());),
    CMD("unload_transform_model", false, return from(tf::unload_transform_model());),
    // Model catalogue, downloads and custom models
    CMD("import_custom_model_from_file", false, ARG(std::string, source_path, "sourcePath");
        OPT_ARG(std::string, companion, "companionDataPath");
        ARG(std::string, display_name, "displayName");
        return cm::import_custom_model_from_file(source_path, companion, display_name);),
    CMD("import_custom_model_from_url", false, ARG(std::string, url, "url");
        ARG(std::string, file_path, "filePath");
        return cm::import_custom_model_from_url(url, file_path);),
    CMD("list_hf_onnx_files", false, ARG(std::string, url, "url");
        return cm::list_hf_onnx_files(url);),
    CMD("check_custom_model_partial_download", false, ARG(std::string, name, "modelDirName");
        return cm::check_custom_model_partial_download(name);),
    CMD("delete_custom_model_partial_download", false, ARG(std::string, name, "modelDirName");
        return cm::delete_custom_model_partial_download(name);),
    CMD("get_custom_model_dir_path", false, ARG(std::string, name, "modelDirName");
        return cm::get_custom_model_dir_path(name);),
    CMD("remove_custom_model", false, ARG(std::string, path, "path");
        return cm::remove_custom_model(path);),
    CMD("get_custom_model_info", false, return cm::get_custom_model_info();),
    CMD("list_custom_models", false, return cm::list_custom_models();),
    CMD("select_custom_model", false, ARG(std::string, path, "path");
        return cm::select_custom_model(path);),
    // Account, telemetry and release information
    CMD("get_managed_install", true, return release_info::get_managed_install();),
    CMD("store_auth_session", false, ARG(std::string, access_token, "accessToken");
        ARG(std::string, expires_at, "expiresAt"); ARG(std::string, user_id, "userId");
        ARG(std::string, session_id, "sessionId"); OPT_ARG(std::string, nickname, "nickname");
        OPT_ARG(std::string, email, "email"); OPT_ARG(std::string, picture, "picture");
        OPT_ARG(std::string, provider, "provider");
        OPT_ARG(std::vector<std::string>, providers, "providers");
        return from(auth::store_auth_session({access_token, expires_at, user_id, session_id,
                                              nickname, email, picture, provider, providers}));),
    CMD("get_auth_session", false, return from(auth::get_auth_session());),
    CMD("clear_auth_session", false, return from(auth::clear_auth_session());),
    CMD("has_auth_session", false, return from(auth::has_auth_session());),
    CMD("get_access_token", false, return from(auth::get_access_token());),
    CMD("trigger_auth_callback", false, ARG(std::string, url, "url");
        if (!c.app) return std::unexpected(
            std::string("Failed to handle deep link: no application"));
        return from(auth::trigger_auth_callback(auth::ShellAuthWindows(*c.app), url));),
    CMD("telemetry_report_first_run", false, return from(telemetry::telemetry_report_first_run());),
    CMD("track_login_intent", false, return from(telemetry::track_login_intent());),
    // A sign-in flow the pages started (or still poll for): its callback is taken.
    CMD("expect_auth_callback", false, OPT_ARG(bool, renew, "renew");
        return from(auth::expect_auth_callback(renew.value_or(false)));),
    CMD("fetch_release_archive", false, return release_info::fetch_release_archive();),
}};

// Turns an exception from a handler into an error reply, for both the direct and the spawned path.
// Without it a throwing handler would leave the page without an answer and let the exception
// escape into the caller or the task runner. Argument failures do not come this way, as they are
// returned. The reply callback runs outside this guard, so what it throws is not caught here.
OrderedReply run_guarded(const CommandEntry& e, const Call& c) {
  try {
    return e.run(c);
  } catch (const std::exception& ex) {
    return std::unexpected(fmt::format("Command {} failed: {}", c.command, ex.what()));
  } catch (...) {
    return std::unexpected(fmt::format("Command {} failed", c.command));
  }
}

}  // namespace

// The span views the constant array, so it and pointers to its entries stay valid for the rest of
// the program.
std::span<const CommandEntry> command_table() { return kCommands; }

// Linear search with an exact, case-sensitive match. If two entries had the same name, the earlier
// one would win and the later one could not be reached.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : kCommands) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// False means the name is unknown and `reply` was not called, so the caller has to answer. True
// means the command was accepted, not that it succeeded: "open_url" without a url still returns
// true and delivers the missing-key error through `reply`. A sync command has replied by then;
// another may reply later and from a different thread, so `reply` must not depend on the caller's
// locals.
bool dispatch(const Call& call, std::function<void(OrderedReply)> reply) {
  const CommandEntry* e = find_command(call.command);
  if (!e) return false;
  if (e->sync) {
    reply(run_guarded(*e, call));
    return true;
  }
  // The task owns copies of everything the request referred to.
  struct Owned {
    // `call` refers to its sibling members once it is repointed below, so an Owned must not be
    // copied or moved after that.
    std::string command;
    nlohmann::json args;
    // Keeps "no arguments" apart from a JSON null, since `args` is null in both cases.
    bool has_args;
    Call call;
  };
  // Placed on the heap so its members keep their addresses when the closure is moved into the
  // task. Held by value in the closure, a move would leave the call's references pointing at the
  // old place. The copied call still refers to the caller's data at this point.
  auto owned = std::make_shared<Owned>(Owned{
      std::string(call.command), call.args ? *call.args : json(), call.args != nullptr, call});
  // From here the call refers to the owned copies. Skipping either assignment would let the task
  // read the request after dispatch has returned and the caller has released it.
  owned->call.command = owned->command;
  owned->call.args = owned->has_args ? &owned->args : nullptr;
  // The task gets its own App handle, or none when the call came without one; handlers then see a
  // null app as they would in a direct call.
  std::optional<murmur::shell::App> app;
  if (call.app) app.emplace(*call.app);
  // `e` can be captured as a plain pointer because it refers to an entry of the constant table.
  runtime::spawn([e, owned, app = std::move(app), reply = std::move(reply)]() mutable {
    // Set inside the task because the captured `app` reaches its final address only when the
    // closure does. A pointer taken before the move would refer to the emptied local of dispatch.
    owned->call.app = app ? &*app : nullptr;
    reply(run_guarded(*e, owned->call));
  });
  return true;
}

}  // namespace murmurline::app
