/*
 * Checks how the application answers commands by name: the command table itself, exact name
 * matching, argument decoding, and what some commands return from end to end. The Dispatcher tests
 * go through call(), which hands a Call to dispatch() and blocks until the reply callback has run,
 * so main-thread and worker commands are tested in the same way. The locale, WSL and URL tests
 * call the application's functions directly. Environment variables, the home folder and the URL
 * launcher are shared by the whole process, so a test that depends on one sets it before the call
 * it checks.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app/platform_commands.hpp"
#include "app/registry.hpp"
#include "support/testing.hpp"
#include "transform/t5_grammar.hpp"

namespace {
using murmurline::app::Call;
using murmurline::app::OrderedReply;
using nlohmann::json;
namespace testing_ = murmurline::testing;

// Dispatches and waits for the one reply (sync or async).
std::optional<OrderedReply> call(std::string_view name, const json& args, bool bytes = false) {
  // The Call carries the address of args, not a copy. That holds here because this function does
  // not return before the reply has arrived.
  Call c{name, &args, bytes, nullptr, "main"};
  // The promise is shared with the callback because f.get() may return while set_value is still
  // finishing on a worker thread; the callback's own reference keeps the promise alive until then.
  // A second reply would make set_value throw.
  auto p = std::make_shared<std::promise<OrderedReply>>();
  auto f = p->get_future();
  // The result has three outcomes: nullopt when dispatch knows no such name, an engaged optional
  // holding an error when the command failed, and an engaged optional holding JSON when it
  // succeeded. Callers therefore test both `r` and `*r`.
  if (!murmurline::app::dispatch(c, [p](OrderedReply r) { p->set_value(std::move(r)); }))
    return std::nullopt;
  return f.get();  // however slow the machine: the test's own time-out is the hang guard
}

// The expected list is written out in full, so adding, removing, renaming or reordering a command,
// or moving it to the other thread, has to be repeated here.
TEST(CommandTable, HoldsExactlyTheNinetySevenCommandsEachOnItsThread) {
  // Name and whether it is answered on the main thread, in the order of their owners.
  const std::vector<std::pair<std::string_view, bool>> want{
      {{"is_wsl", true},
       {"open_url", true},
       {"get_system_locale", true},
       {"check_ort_available", true},
       {"set_dictation_key_remap", true},
       {"show_main_window", true},
       {"get_cuda_plugin_status", false},
       {"install_cuda_plugin", false},
       {"cancel_cuda_plugin_install", false},
       {"uninstall_cuda_plugin", false},
       {"get_settings", false},
       {"save_settings", false},
       {"update_settings_patch", false},
       {"set_mcp_server_enabled", false},
       {"get_language_setting", false},
       {"save_language_setting", false},
       {"get_available_models", false},
       {"cloud_settings_snapshot", false},
       {"cloud_settings_apply", false},
       {"cloud_settings_apply_pending", false},
       {"cloud_settings_dismiss_pending", false},
       {"check_microphone_available", false},
       {"get_audio_input_devices", false},
       {"request_microphone_permission", false},
       {"get_microphone_permission_status", false},
       {"open_microphone_system_settings", false},
       {"start_audio_recording", false},
       {"stop_audio_recording_and_transcribe", false},
       {"start_audio_recording_with_vad", false},
       {"transcribe_open_mic_chunk", false},
       {"reset_recording_state", false},
       {"is_wsl_environment", false},
       {"get_system_info", false},
       {"open_url_wsl", false},
       {"open_url_windows", true},
       {"open_url_linux", false},
       {"open_url_mac", false},
       {"copy_to_windows_clipboard", false},
       {"start_vad_test", false},
       {"stop_vad_test", false},
       {"set_vad_threshold", true},
       {"is_vad_test_running", true},
       {"transcribe_audio", false},
       {"check_whisper_model_exists", false},
       {"check_selected_model_exists", false},
       {"check_models_exist", false},
       {"download_whisper_model", false},
       {"cancel_model_download", false},
       {"switch_model_download", false},
       {"get_debug_logs", false},
       {"delete_model", false},
       {"check_partial_download", false},
       {"delete_partial_download", false},
       {"preload_whisper_model", false},
       {"clear_whisper_model_cache", true},
       {"unload_model", true},
       {"get_models_dir", true},
       {"maybe_auto_detect_model", false},
       {"force_auto_detect_model", false},
       {"get_model_recommendation", false},
       {"reset_model_detection", false},
       {"get_execution_provider", false},
       {"set_preferred_execution_provider", false},
       {"list_ort_devices", false},
       {"test_cuda_env_paths", false},
       {"simulate_paste", false},
       {"get_paste_permission_granted", false},
       {"request_paste_permission", false},
       {"open_accessibility_system_settings", false},
       {"save_transcript_dialog", false},
       {"save_transcript_to_directory", false},
       {"pick_directory", false},
       {"open_directory", false},
       {"transform_text", false},
       {"preload_transform_model", false},
       {"is_transform_model_loaded", false},
       {"unload_transform_model", false},
       {"import_custom_model_from_file", false},
       {"import_custom_model_from_url", false},
       {"list_hf_onnx_files", false},
       {"check_custom_model_partial_download", false},
       {"delete_custom_model_partial_download", false},
       {"get_custom_model_dir_path", false},
       {"remove_custom_model", false},
       {"get_custom_model_info", false},
       {"list_custom_models", false},
       {"select_custom_model", false},
       {"get_managed_install", true},
       {"store_auth_session", false},
       {"get_auth_session", false},
       {"clear_auth_session", false},
       {"has_auth_session", false},
       {"get_access_token", false},
       {"trigger_auth_callback", false},
       {"telemetry_report_first_run", false},
       {"track_login_intent", false},
       {"expect_auth_callback", false},
       {"fetch_release_archive", false}}};
  std::vector<std::pair<std::string_view, bool>> got;
  for (const auto& e : murmurline::app::command_table()) got.emplace_back(e.name, e.sync);
  // Comparing whole vectors checks length and order as well as the pairs, so a duplicate entry or
  // two swapped rows also fail.
  EXPECT_EQ(got, want);
  for (const auto& e : murmurline::app::command_table()) EXPECT_NE(e.run, nullptr) << e.name;
}

// A correction holds the grammar-model slot for its whole run. The two slot commands wait
// for it away from the thread that dispatches (the GUI thread in the application), which
// goes on answering other commands; their replies keep the order against the correction.
TEST(Dispatcher, GrammarSlotCommandsDoNotHoldUpTheDispatchingThread) {
  namespace t5 = murmurline::transform::t5_grammar;
  // The two promises fix the order of events: `holding` says the slot is taken, and `release` lets
  // the correction end. `released` records that end, so the checks below can tell whether a call
  // came back before it.
  std::promise<void> holding, release;
  std::atomic<bool> released{false};
  std::thread correction([&] {
    auto slot = t5::testing::hold_model_slot();
    holding.set_value();
    release.get_future().wait();
    // Set while `slot` is still in scope, so the flag is already true by the time the slot is
    // given up.
    released = true;
  });
  holding.get_future().wait();
  // Each Call points at its arguments, so they live in a named object that lasts to the end of the
  // test; a temporary would be gone while the commands are still waiting.
  const json none = json::object();
  std::vector<std::future<OrderedReply>> replies;
  for (std::string_view name : {"unload_transform_model", "is_transform_model_loaded"}) {
    auto p = std::make_shared<std::promise<OrderedReply>>();
    replies.push_back(p->get_future());
    // A dispatch that waited for the slot on this thread would hang here, because
    // release.set_value() comes later on the same thread.
    ASSERT_TRUE(murmurline::app::dispatch(Call{name, &none, false, nullptr, "main"},
                                          [p](OrderedReply r) { p->set_value(std::move(r)); }));
    EXPECT_FALSE(released) << name;  // dispatch came back while the correction still ran
  }
  // A main-thread command is answered in full while both slot commands are still pending.
  auto quick = call("is_wsl", none);
  ASSERT_TRUE(quick && *quick);
  EXPECT_FALSE(released);
  // The status query must still be unanswered. An early reply would mean it had not waited for the
  // correction or for the unload queued before it.
  EXPECT_EQ(replies[1].wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  correction.join();
  // Unloading replies with null, and the status query dispatched after it then finds no model
  // loaded.
  EXPECT_EQ(*replies[0].get(), json(nullptr));
  EXPECT_EQ(*replies[1].get(), json(false));
}

// Each name differs from a real one by case, a space or a missing letter, belongs to a plugin, or
// is empty. An unknown name gives nullopt from call(), not an error reply.
TEST(Dispatcher, MatchesNamesExactly) {
  for (const char* name : {"Is_wsl", "is_wsl ", " is_wsl", "is_ws", "plugin:log|log", ""}) {
    EXPECT_FALSE(call(name, json::object())) << '"' << name << '"';
  }
  // The same helper finds the correct name, so the refusals above come from the spelling. Only the
  // presence of a reply is checked, not whether this machine is WSL.
  EXPECT_TRUE(call("is_wsl", json::object()));
}

// The error texts are compared whole, so the wording, the quoting of the bad value and the order
// in which arguments are decoded are all fixed by these cases.
TEST(Dispatcher, DecodesArgumentsWithTheDocumentedErrors) {
  const std::string remap = "invalid args `enabled` for command `set_dictation_key_remap`: ";
  struct Case {
    const char* command;
    json args;
    bool bytes;
    std::optional<std::string> error;  // nullopt: success
  };
  // The first and fifth cases pass the same empty object and differ only in the bytes flag, which
  // changes the message. An unknown key such as `extra` is ignored, while null does not count as a
  // boolean. With schemaVersion -1 the error names that argument; with 1 decoding moves on and
  // reports the missing `settings`.
  const Case cases[] = {
      {"set_dictation_key_remap", json::object(), false,
       remap + "command set_dictation_key_remap missing required key enabled"},
      {"set_dictation_key_remap",
       {{"enabled", "yes"}},
       false,
       remap + "invalid type: string \"yes\", expected a boolean"},
      {"set_dictation_key_remap",
       {{"enabled", nullptr}},
       false,
       remap + "invalid type: null, expected a boolean"},
      {"set_dictation_key_remap", {{"enabled", true}, {"extra", 1}}, false, std::nullopt},
      {"set_dictation_key_remap", json::object(), true,
       remap + "command set_dictation_key_remap expected a value for key enabled but the IPC call "
               "used a bytes payload"},
      {"open_url",
       {{"url", 5}},
       false,
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"cloud_settings_apply",
       {{"schemaVersion", -1}, {"settings", json::object()}},
       false,
       "invalid args `schemaVersion` for command `cloud_settings_apply`: invalid value: integer "
       "`-1`, expected u32"},
      {"cloud_settings_apply",
       {{"schemaVersion", 1}},
       false,
       "invalid args `settings` for command `cloud_settings_apply`: command cloud_settings_apply "
       "missing required key settings"},
      {"switch_model_download", json::object(), false,
       "invalid args `modelType` for command `switch_model_download`: command "
       "switch_model_download missing required key modelType"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args, c.bytes);
    // A missing reply means the name was not found, which has to be ruled out before `*r` is read.
    ASSERT_TRUE(r) << c.command;
    if (c.error) {
      ASSERT_FALSE(*r) << c.command << " " << c.args.dump();
      EXPECT_EQ(r->error(), *c.error);
    } else {
      EXPECT_TRUE(*r) << r->error();
    }
  }
}

TEST(Dispatcher, OwnCommands) {
  auto status = call("get_cuda_plugin_status", json::object());
  ASSERT_TRUE(status && *status);
  // Comparing the serialised text fixes the order of the keys as well as their values.
  EXPECT_EQ((*status)->dump(),
            R"({"installed":false,"reason":"CUDA support disabled at compile time"})");
  for (const char* name :
       {"install_cuda_plugin", "cancel_cuda_plugin_install", "uninstall_cuda_plugin"}) {
    // All three replies are errors with the same text, even for cancelling, where there is nothing
    // to cancel.
    auto r = call(name, json::object());
    ASSERT_TRUE(r && !*r) << name;
    EXPECT_EQ(r->error(), "CUDA support is disabled at compile time");
  }
  auto ort = call("check_ort_available", json::object());
  ASSERT_TRUE(ort && *ort);
  EXPECT_EQ(**ort, true);
}

TEST(Dispatcher, WiredCommandReachesItsModule) {
  // Must exist before the command runs, so that the settings are looked up in an empty temporary
  // home and come out as the defaults.
  testing_::TempHome home;
  // Settings come back as the record's JSON form, with the defaults on a first run.
  auto settings = call("get_settings", json::object());
  // The message is built only when the assertion fails, and error() is read only if there is a
  // reply, which in that case holds an error.
  ASSERT_TRUE(settings && *settings) << (settings ? settings->error() : "");
  EXPECT_EQ((**settings)["mcp_server_enabled"], false);
}

// Covers both forms of the lookup: get_system_locale() gives one tag or null, and user_locales()
// gives the whole list in order of preference.
TEST(SystemLocale, BuildsATagFromTheEnvironment) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    json want;
  };
  // The first case drops the codeset and turns the underscore into a hyphen: de_DE.UTF-8 becomes
  // de-DE. In the second, LANGUAGE wins over LANG and its first entry is taken. In the third,
  // empty variables are passed over as if unset, and the @latin modifier is dropped. With nothing
  // set the answer is null, not an error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "de_DE.UTF-8", "de-DE"},
      {"fr:en", std::nullopt, std::nullopt, "de_DE.UTF-8", "fr"},
      {"", "", std::nullopt, "sr_RS@latin", "sr-RS"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // The guards are named so that they last through the iteration; unnamed ones would end with
    // their own statement, before the locale is read.
    testing_::EnvGuard a("LANGUAGE", c.language), b("LC_ALL", c.lc_all),
        m("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
    auto r = murmurline::app::get_system_locale();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  // en_US and en_US.UTF-8 both reduce to en-US, which is listed once. The de entry and the de-DE
  // from LANG are different tags, so both stay, with LANGUAGE's entries first.
  testing_::EnvGuard a("LANGUAGE", "en_US:en_US.UTF-8:de"), b("LC_ALL", std::nullopt),
      m("LC_MESSAGES", std::nullopt), l("LANG", "de_DE");
  EXPECT_EQ(murmurline::app::user_locales(), (std::vector<std::string>{"en-US", "de", "de-DE"}));
}

TEST(IsWsl, EitherVariableOrTheWslgSocket) {
  // With the socket present, the case that expects false could not pass, so the test is skipped on
  // such a machine.
  if (access("/mnt/wslg/PulseServer", F_OK) == 0)
    GTEST_SKIP() << "this machine has the WSLg socket";
  struct Case {
    std::optional<std::string> distro, interop;
    bool want;
  };
  // An empty WSL_DISTRO_NAME still counts: the variable's presence decides, not its content.
  for (const Case& c :
       {Case{"", std::nullopt, true}, Case{std::nullopt, "/run/WSL/1_interop", true},
        Case{std::nullopt, std::nullopt, false}}) {
    testing_::EnvGuard d("WSL_DISTRO_NAME", c.distro), i("WSL_INTEROP", c.interop);
    EXPECT_EQ(*murmurline::app::is_wsl(), c.want);
  }
}

// Counts this process's children that have exited but have not been waited for, by reading each
// process's state and parent from /proc.
int zombie_children() {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // Entries without a readable stat file are skipped. The "." entry leads to /proc/stat, whose
    // first line has no bracket and is dropped by the next check.
    if (!std::getline(stat, line)) continue;
    // The command name stands in brackets and may itself contain spaces or brackets, so the search
    // runs from the end. In "12 (a) b) Z 7", the text two characters past the last bracket is "Z
    // 7": state Z, parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == getpid() && state == 'Z') ++n;
  }
  closedir(d);
  return n;
}

TEST(OpenUrl, ChecksTheSchemeAndHandsTheUrlAsOneArgument) {
  testing_::TempDir dir;
  const auto launcher = dir / "launcher";
  const auto record = dir / "argv";
  testing_::write_text(launcher, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" +
                                     record.string() + ".tmp\"\nmv \"" + record.string() +
                                     ".tmp\" \"" + record.string() + "\"\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  murmurline::app::set_url_launcher_for_tests(launcher.string());

  struct Case {
    std::string url;
    std::optional<std::string> error;
  };
  const std::string refused =
      "Refusing to open URL with disallowed scheme (only http/https/mailto): ";
  // The scheme check ignores leading spaces and letter case. "mailto:" alone is enough, but
  // "https:/" is refused for its missing slash. The refusal quotes the URL without its outer
  // spaces.
  const Case cases[] = {
      {"  HTTPS://EXAMPLE.COM/a b;$(id)", std::nullopt},
      {"mailto:", std::nullopt},
      {"https:/", refused + "https:/"},
      {" ftp://example.com ", refused + "ftp://example.com"},
      {"file:///etc/passwd", refused + "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    // A record left by the previous case would end the wait below at once and be read as this
    // case's result.
    std::filesystem::remove(record);
    auto r = murmurline::app::open_url(c.url);
    if (c.error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    while (!std::filesystem::exists(record))  // the launcher runs detached, in its own time
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The accepted URL arrives unchanged, with its leading spaces, capitals and shell characters,
    // as a single argument.
    EXPECT_EQ(testing_::read_text(record), "[" + c.url + "]");
  }
  // Every launcher is reaped, however late its reaper runs (a zombie left for good hangs here,
  // and the test's own time-out reports it).
  while (zombie_children() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // A launcher that cannot be started is reported by open_url itself, unlike the detached run of
  // one that starts.
  murmurline::app::set_url_launcher_for_tests((dir / "missing").string());
  auto failed = murmurline::app::open_url("https://example.com");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to open URL: ")) << failed.error();
  // The launcher setting outlives this test, so it is set to xdg-open again for whatever runs
  // after it.
  murmurline::app::set_url_launcher_for_tests("xdg-open");
}

// The argument keys are in camel case (modelDirName, sourcePath), and a command that did not look
// for exactly these would answer with a decoding error instead of the results expected here.
TEST(Dispatcher, CustomModelCommandsTakeThePagesArgumentNames) {
  testing_::TempHome home;
  const auto root = home.cache() / "murmurline/custom-models";
  auto dir = call("get_custom_model_dir_path", {{"modelDirName", "My Model"}});
  ASSERT_TRUE(dir && *dir);
  // The space in the name becomes a hyphen in the folder name.
  EXPECT_EQ(**dir, (root / "My-Model").string());
  auto list = call("list_custom_models", json::object());
  ASSERT_TRUE(list && *list);
  EXPECT_EQ((*list)->dump(), "[]");
  // A null companionDataPath is accepted as no companion, so the call gets as far as opening the
  // absent source file. The module's error is itself JSON text with a code and a message, unlike
  // the plain sentence of a decoding error.
  auto imported =
      call("import_custom_model_from_file", {{"sourcePath", (home.home() / "absent.onnx").string()},
                                             {"companionDataPath", nullptr},
                                             {"displayName", "X"}});
  ASSERT_TRUE(imported && !*imported);
  EXPECT_EQ(
      imported->error(),
      R"x({"code":"CorruptOrInvalid","message":"Cannot read file: No such file or directory (os error 2)"})x");
  auto no_path = call("select_custom_model", {{"dir", "x"}});
  ASSERT_TRUE(no_path && !*no_path);
  EXPECT_EQ(no_path->error(),
            "invalid args `path` for command `select_custom_model`: command select_custom_model "
            "missing required key path");
  // The text does not have the org/repo shape, and the reply is the module's JSON error for that.
  auto lookup = call("list_hf_onnx_files", {{"url", "not a repo"}});
  ASSERT_TRUE(lookup && !*lookup);
  EXPECT_EQ(lookup->error(),
            R"({"code":"PathTraversalRejected","message":"Repo id must look like org/repo"})");
}

}  // namespace
