/*
 * Checks how an execution provider preference is parsed, stored, reported and turned into a
 * provider list, and how device listing and the CUDA path check behave. The commands reach the
 * settings through one global access object, so tests that depend on a stored preference install
 * their own first, mostly in memory and once over the real settings file. Log output is part of
 * the contract and is read through LogCapture. The path checks build small fake files in a
 * temporary directory and point the environment variables at them.
 */
#include "transcription/execution_provider.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"

namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
using P = tr::ExecutionProviderPreference;

namespace {

TEST(ExecutionProvider, ParsesFoldingCaseWithoutTrimming) {
  // An empty result covers both "no preference" and "unknown name": "auto" and "" give the same as
  // "gpu". Callers that need to tell them apart have to look at the text themselves. Both
  // spellings, with and without the underscore, give the same value.
  const std::pair<const char*, std::optional<P>> cases[] = {
      {"cpu", P::Cpu},        {"CUDA", P::Cuda},         {"CoreML", P::CoreMl},
      {"core_ml", P::CoreMl}, {"DirectML", P::DirectMl}, {"direct_ml", P::DirectMl},
      {"auto", std::nullopt}, {" cpu", std::nullopt},    {"", std::nullopt},
      {"gpu", std::nullopt},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(tr::parse_execution_provider(text), want) << text;
}

TEST(ExecutionProvider, BuildsAnEmptyListAndSaysWhy) {
  const std::pair<P, const char*> cases[] = {
      {P::Cpu, nullptr},
      {P::DirectMl, "DirectML requested but not available on this platform"},
      {P::Cuda, "CUDA requested but cuda feature is disabled at compile time"},
      {P::CoreMl, "CoreML requested but not available on this platform"},
  };
  // The list is empty for all four preferences, so only the log tells them apart. A new LogCapture
  // per round keeps the record counts from adding up, and the size check must stop the test before
  // r[1] is read.
  for (auto& [pref, warning] : cases) {
    LogCapture logs;
    EXPECT_TRUE(tr::build_execution_providers(pref).empty());
    auto r = logs.records();
    ASSERT_EQ(r.size(), warning ? 2u : 1u);
    EXPECT_EQ(r[0].message,
              "Building explicit execution providers for: " + std::string(tr::variant_name(pref)));
    if (warning) {
      EXPECT_EQ(r[1].level, murmurline::core::log::Level::Warn);
      EXPECT_EQ(r[1].message, warning);
    }
  }
}

TEST(ExecutionProviderCommands, StatusFollowsTheStoredPreference) {
  tr::set_settings_access(tr::memory_settings_access());
  // Comparing the dumped text also fixes the order of the keys, which a comparison of JSON values
  // need not do.
  EXPECT_EQ(
      tr::get_execution_provider()->dump(),
      R"({"active":"cpu","preferred":null,"providers":[{"provider":"cpu","available":true,)"
      R"("reason":"Very slow fallback for potatoes","requires_download":false,"hard_incompatible":false}],)"
      R"("status_message":"Using CPU","is_cpu_fallback":false})");

  struct Case {
    std::string sent;
    std::optional<std::string> stored;
    nlohmann::ordered_json preferred;
    bool fallback;
  } cases[] = {
      {"coreml", "coreml", "core_ml", true},
      {"cpu", "cpu", "cpu", false},
      {"direct_ml", "direct_ml", "direct_ml", true},
      {"AUTO", std::nullopt, nullptr, false},
      {"cuda", "cuda", "cuda", true},
      {"", std::nullopt, nullptr, false},
  };
  for (auto& c : cases) {
    LogCapture logs;
    ASSERT_TRUE(tr::set_preferred_execution_provider(c.sent)) << c.sent;
    EXPECT_EQ(tr::settings_access().load()->execution_provider, c.stored) << c.sent;
    EXPECT_TRUE(logs.has(c.stored ? "Set preferred execution provider to: " + c.sent
                                  : "Cleared execution provider override (auto-detect)"));
    auto st = *tr::get_execution_provider();
    EXPECT_EQ(st["preferred"], c.preferred) << c.sent;
    // Fallback means that something other than the CPU was asked for while the CPU is active. No
    // preference and an explicit "cpu" are therefore not fallbacks.
    EXPECT_EQ(st["is_cpu_fallback"], c.fallback) << c.sent;
    EXPECT_EQ(st["status_message"],
              c.fallback ? "Running on CPU (no GPU acceleration available)" : "Using CPU");
    EXPECT_EQ(st["active"], "cpu");
  }
}

TEST(ExecutionProviderCommands, RefusesUnknownNamesAndHandEditedValuesFoldCase) {
  auto s = murmurline::settings::AppSettings{};
  s.execution_provider = "CUDA";  // edited by hand: readers fold case
  tr::set_settings_access(tr::memory_settings_access(s));
  auto st = *tr::get_execution_provider();
  EXPECT_EQ(st["preferred"], "cuda");
  EXPECT_EQ(st["is_cpu_fallback"], true);

  // Setting is stricter than reading: provider names must match exactly, although a stored "CUDA"
  // is understood. Only the clearing word folds case, as "AUTO" is accepted above.
  auto r = tr::set_preferred_execution_provider("CUDA");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown execution provider: CUDA");
  EXPECT_EQ(tr::settings_access().load()->execution_provider, "CUDA");

  // A stored "auto" reads as no preference and is reported as null.
  s.execution_provider = "auto";
  tr::set_settings_access(tr::memory_settings_access(s));
  EXPECT_EQ((*tr::get_execution_provider())["preferred"], nullptr);
}

TEST(ExecutionProviderCommands, WriteFailureIsTheErrorButTheCacheKeepsTheValue) {
  // The second argument supplies the result of each write, here an error. The new value remains
  // visible through load() afterwards, so a caller must not take the error to mean that the old
  // preference is still in force.
  tr::set_settings_access(
      tr::memory_settings_access({}, [] { return std::optional<std::string>("disk full"); }));
  auto r = tr::set_preferred_execution_provider("cuda");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
  EXPECT_EQ(tr::settings_access().load()->execution_provider, "cuda");
}

TEST(ExecutionProviderCommands, ListsTheCpuDeviceOfTheRealRuntime) {
  LogCapture logs;
  auto rows = tr::list_ort_devices();
  ASSERT_TRUE(rows);
  ASSERT_GE(rows->size(), 1u);
  auto& cpu = (*rows)[0];
  EXPECT_EQ(cpu["ep_name"], "CPUExecutionProvider");
  EXPECT_EQ(cpu["device_type"], "CPU");
  std::vector<std::string> keys;
  for (auto& [k, v] : cpu.items()) keys.push_back(k);
  // items() walks the keys in their stored order, so this pins the order as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ep_name", "ep_vendor", "hw_vendor", "device_type",
                                            "device_id"}));
  bool line = false;
  for (auto& rec : logs.records())
    line |= rec.message.starts_with("  ep=CPUExecutionProvider ep_vendor=");
  EXPECT_TRUE(line);
}

// Writes a file of exactly size bytes. The two magic characters replace the first two fillers, so
// magic must be two characters long or the size shifts, which would spoil the tests at the
// 1024-byte limit.
void write_image(const std::filesystem::path& p, std::size_t size, const char* magic = "MZ") {
  std::filesystem::create_directories(p.parent_path());
  std::string data(size, 'x');
  data.replace(0, 2, magic);
  mt::write_text(p, data);
}

TEST(CudaEnvPaths, ChecksWindowsImagesUnderBothVariables) {
  mt::TempDir dir;
  // The pair of 1024 and 1023 bytes pins the smallest accepted size from both sides.
  write_image(dir / "cuda/bin/nvcc.exe", 1024);
  write_image(dir / "short/bin/nvcc.exe", 1023);
  // The literal is split because E is a hex digit and "\x7fE" would be read as a single escape.
  // The file is large enough, so only its first two bytes can make it fail.
  write_image(dir / "elf/bin/nvcc.exe", 4096,
              "\x7f"
              "E");
  write_image(dir / "cudnn/v9/bin/x64/cudnn64_9.dll", 2048);
  std::filesystem::create_directories(dir / "cudnn/loop");
  // A search that followed this link would come back to cudnn again and again. The library itself
  // lies three levels down in v9/bin/x64, so the search does have to descend.
  std::filesystem::create_directory_symlink(dir / "cudnn", dir / "cudnn/loop/back");  // a cycle
  write_image(dir / "elsewhere/cudnn64_8.dll", 2048);
  std::filesystem::create_directories(dir / "linked");
  // The target holds a library that would pass, so the false expected for "linked" can only come
  // from not following the link.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked/to");  // not followed

  struct Case {
    std::optional<std::string> cuda, cudnn;
    // Trailing slashes and backslashes are ignored in the search, yet "actual" must return the
    // variable's text unchanged. An unset variable and an empty one both report "" and fail.
    bool cuda_ok, cudnn_ok;
  } cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {(dir / "cuda").string(), (dir / "cudnn").string() + "///", true, true},
      {(dir / "short").string(), (dir / "cudnn\\/").string(), false, true},
      {(dir / "elf").string(), (dir / "linked").string(), false, false},
      {"", (dir / "cuda").string(), false, false},
  };
  for (auto& c : cases) {
    mt::EnvGuard a("CUDA_PATH", c.cuda), b("CUDNN_PATH", c.cudnn);
    auto rows = *tr::test_cuda_env_paths();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["name"], "CUDA_PATH");
    EXPECT_EQ(rows[0]["actual"], c.cuda.value_or(""));
    EXPECT_EQ(rows[0]["ok"], c.cuda_ok) << c.cuda.value_or("-");
    EXPECT_EQ(rows[1]["name"], "CUDNN_PATH");
    EXPECT_EQ(rows[1]["actual"], c.cudnn.value_or(""));
    EXPECT_EQ(rows[1]["ok"], c.cudnn_ok) << c.cudnn.value_or("-");
  }
}

}  // namespace

namespace {
// Through the real settings service and settings.yaml.
TEST(ExecutionProviderCommands, StoresThroughTheSettingsFile) {
  mt::TempHome home;
  // Drops values cached by earlier tests, so that loading starts from this temporary home.
  murmurline::settings::reset_settings_cache_for_tests();
  tr::set_settings_access({[] { return murmurline::settings::load_settings(); },
                           [](const std::function<void(murmurline::settings::AppSettings&)>& c) {
                             return murmurline::settings::update_settings(c);
                           }});
  ASSERT_TRUE(tr::set_preferred_execution_provider("core_ml"));
  // Without this reset the next call could be answered from memory and would not prove that the
  // file was written. The reset at the end keeps this home's values from reaching later tests.
  murmurline::settings::reset_settings_cache_for_tests();
  EXPECT_EQ((*tr::get_execution_provider())["preferred"], "core_ml");
  auto text = mt::read_text(*murmurline::settings::settings_path());
  EXPECT_NE(text.find("core_ml"), std::string::npos);
  murmurline::settings::reset_settings_cache_for_tests();
}
}  // namespace
