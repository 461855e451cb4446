#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "default_file.inc"
#include "fixture.hpp"
#include "settings/commands.hpp"
#include "settings/json_form.hpp"

namespace st = murmurline::settings;
using murmurline::testing::EnvGuard;
using st::testing::SettingsFixture;

using SettingsCache = SettingsFixture;

TEST_F(SettingsCache, FirstStartWritesTheDefaultFileOwnerOnlyAndCachesIt) {
  auto s = st::load_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, st::default_settings());
  EXPECT_EQ(s->transform_model, "t5-mini-grammar");
  EXPECT_EQ(file_text(), kDefaultFile);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Cached: a hand edit is not seen, and the next write replaces it.
  write_file("theme: light\n");
  EXPECT_EQ(st::load_settings_cached().theme, "dark");
  ASSERT_TRUE(st::save_language_setting("de"));
  EXPECT_NE(file_text().find("\ntheme: dark\n"), std::string::npos);
}

TEST_F(SettingsCache, MigrationsRewriteTheFileOnce) {
  write_file("language: en\nchinese_script: as_is\nmodel: MEDIUM\n");
  auto s = st::load_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->language, "auto");
  EXPECT_EQ(s->chinese_script, "traditional");
  EXPECT_NE(file_text().find("\nlanguage: auto\n"), std::string::npos);
  EXPECT_EQ(file_text().find("model: parakeet-tdt-0.6b-v3\n"), 0u);  // normalised id saved with it

  // Without a migration the file stays as it is, even when a model id was normalised.
  st::reset_settings_cache_for_tests();
  write_file("model: MEDIUM\n");
  s = st::load_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->model, st::kDefaultModel);
  EXPECT_FALSE(s->transform_model);
  EXPECT_EQ(file_text(), "model: MEDIUM\n");
}

TEST_F(SettingsCache, UnreadableFileIsReportedEveryTimeAndKeptAsideBeforeAWrite) {
  const std::string broken = "theme: [unclosed\nhosted_api_key: my-key\n";
  write_file(broken);
  auto first = st::load_settings();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("at line"), std::string::npos) << first.error();
  EXPECT_EQ(st::load_settings().error(), first.error());
  EXPECT_EQ(st::load_settings_cached(), st::default_settings());
  EXPECT_EQ(file_text(), broken);
  auto got = st::get_settings();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), first.error());

  // The first write moves the unreadable file aside instead of destroying it.
  ASSERT_TRUE(st::save_language_setting("fr"));
  EXPECT_EQ(murmurline::testing::read_text(file().string() + ".corrupt"), broken);
  auto now = st::parse_settings_yaml(file_text());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->ui_locale, "fr");

  // A second corrupt file does not replace the first one kept.
  st::reset_settings_cache_for_tests();
  write_file("\xff\xfe");
  EXPECT_EQ(st::load_settings().error(), "stream did not contain valid UTF-8");
  ASSERT_TRUE(st::save_settings(nlohmann::json::object()));
  EXPECT_EQ(murmurline::testing::read_text(file().string() + ".corrupt"), broken);
  EXPECT_EQ(murmurline::testing::read_text(file().string() + ".corrupt.1"), "\xff\xfe");
}

TEST_F(SettingsCache, OnlyAMissingFileCountsAsAbsent) {
  std::filesystem::create_directories(file().parent_path());
  std::filesystem::create_symlink("settings.yaml", file());  // a loop: stat fails with ELOOP
  auto s = st::load_settings();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("os error"), std::string::npos) << s.error();
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

TEST_F(SettingsCache, FailedWritesKeepTheRightRecordInTheCache) {
  ASSERT_TRUE(st::load_settings());
  murmurline::testing::write_text(home_.home() / "not-a-dir", "x");
  {
    EnvGuard config("XDG_CONFIG_HOME", (home_.home() / "not-a-dir").string());
    auto changed = st::default_settings();
    changed.theme = "light";
    // A whole-record store that fails leaves the cached record as it was...
    EXPECT_FALSE(st::persist_settings(changed));
    EXPECT_EQ(st::load_settings()->theme, "dark");
    // ...while a protocol writer's change stays in the cache although the file kept the old one.
    auto w = st::update_settings([](st::AppSettings& s) { s.theme = "system"; });
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().find("Not a directory"), std::string::npos) << w.error();
    EXPECT_EQ(st::load_settings()->theme, "system");
  }
  EXPECT_NE(file_text().find("\ntheme: dark\n"), std::string::npos);
}

TEST_F(SettingsCache, AnExceptionInsideAWriterPoisonsTheCache) {
  ASSERT_TRUE(st::load_settings());
  auto w = st::update_settings([](st::AppSettings& s) {
    s.theme = "half-done";
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(w);
  const std::string poisoned =
      "settings cache lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(w.error(), poisoned);
  EXPECT_EQ(st::save_language_setting("de").error(), poisoned);
  EXPECT_EQ(st::set_mcp_server_enabled(true).error(),
            "Failed to save mcp_server_enabled: " + poisoned);
  auto patched = st::update_settings_patch(nlohmann::json{{"theme", "x"}});
  EXPECT_EQ(patched.error(), poisoned);
  // Readers now go to the file every time and never see the half-done record.
  write_file("theme: from-file\n");
  EXPECT_EQ(st::load_settings()->theme, "from-file");
  EXPECT_EQ(st::load_settings_cached().theme, "from-file");
  // A whole save still reaches the file.
  ASSERT_TRUE(st::save_settings(nlohmann::json{{"theme", "saved"}}));
  EXPECT_EQ(st::load_settings()->theme, "saved");
}

TEST_F(SettingsCache, ConcurrentWritersLoseNoUpdateAndFileMatchesCache) {
  ASSERT_TRUE(st::load_settings());
  constexpr int kRounds = 20;
  auto bump = [] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(st::update_settings(
          [](st::AppSettings& s) { s.silence_timeout = s.silence_timeout.value_or(0) + 1; }));
  };
  std::thread a(bump), b(bump);
  std::thread reader([] {
    for (int i = 0; i < 200; ++i) (void)st::load_settings_cached();
  });
  std::thread saver([] {
    for (int i = 0; i < 10; ++i) {
      auto s = st::load_settings_cached();
      s.theme = "t" + std::to_string(i);
      ASSERT_TRUE(st::persist_settings(s));
    }
  });
  a.join();
  b.join();
  reader.join();
  saver.join();
  auto cached = st::load_settings_cached();
  auto on_disk = st::parse_settings_yaml(file_text());
  ASSERT_TRUE(on_disk);
  // Whole-record saves may overwrite a counter (last store wins), but the file and the
  // cache always hold the same record, and without saves no increment is lost.
  EXPECT_EQ(*on_disk, cached);
  st::reset_settings_cache_for_tests();
  ASSERT_TRUE(st::load_settings());
  const auto start = st::load_settings_cached().silence_timeout.value_or(0);
  std::thread c(bump), d(bump);
  c.join();
  d.join();
  EXPECT_EQ(st::load_settings_cached().silence_timeout, start + 2 * kRounds);
  EXPECT_EQ(st::parse_settings_yaml(file_text())->silence_timeout, start + 2 * kRounds);
}

TEST_F(SettingsCache, CopiesAreIndependent) {
  auto a = st::load_settings_cached();
  a.output_to.push_back("save_as_file");
  a.hotkey_aliases["ctrl"] = "x";
  EXPECT_EQ(st::load_settings_cached(), st::default_settings());
}

namespace {
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

// Saves killed with SIGKILL leave their temporary files behind; start-up removes exactly
// those, and the settings file itself is always whole.
TEST_F(SettingsCache, StartUpRemovesTemporaryFilesOfKilledSaves) {
  auto s = st::default_settings();
  s.transform_rules = std::string(200000, 'x');  // a long write is easier to interrupt
  ASSERT_TRUE(st::write_settings_yaml(s));
  const auto dir = file().parent_path();
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)st::write_settings_yaml(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // One left for certain, as a kill between open and rename leaves it.
  murmurline::testing::write_text(dir / ".settings.yaml.tmp-1f2e3d4c", "model: x\n");
  const std::vector<std::string> others = {".settings.yaml.tmp-notes",
                                           ".settings.yaml.tmp-123456789", ".other.yaml.tmp-1a",
                                           "settings.yaml.tmp-1a", "notes.txt"};
  for (const auto& name : others) murmurline::testing::write_text(dir / name, "keep");
  std::filesystem::create_directory(dir / ".settings.yaml.tmp-abc");  // not a file

  st::remove_stale_temp_files();
  std::vector<std::string> expected = others;
  expected.push_back(".settings.yaml.tmp-abc");
  expected.push_back("settings.yaml");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  auto back = st::parse_settings_yaml(file_text());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->transform_rules, s.transform_rules);
}

// A settings.yaml kept in a dotfiles folder through a link stays a link.
TEST_F(SettingsCache, WritesGoThroughALinkedSettingsFile) {
  const auto dir = file().parent_path();
  const auto dotfiles = home_.home() / "dotfiles";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(dotfiles);
  murmurline::testing::write_text(dotfiles / "murmurline.yaml", "theme: light\n");
  std::filesystem::create_symlink("../../dotfiles/murmurline.yaml", file());

  ASSERT_EQ(st::load_settings()->theme, "light");
  ASSERT_TRUE(st::save_language_setting("de"));
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(std::filesystem::read_symlink(file()), "../../dotfiles/murmurline.yaml");
  auto through =
      st::parse_settings_yaml(murmurline::testing::read_text(dotfiles / "murmurline.yaml"));
  ASSERT_TRUE(through);
  EXPECT_EQ(through->ui_locale, "de");
  EXPECT_EQ(through->theme, "light");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"settings.yaml"});
  EXPECT_EQ(names_in(dotfiles), std::vector<std::string>{"murmurline.yaml"});
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An unreadable target is kept aside beside itself; the link survives that too.
  st::reset_settings_cache_for_tests();
  murmurline::testing::write_text(dotfiles / "murmurline.yaml", "theme: [\n");
  EXPECT_FALSE(st::load_settings());
  ASSERT_TRUE(st::save_language_setting("fr"));
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(murmurline::testing::read_text(dotfiles / "murmurline.yaml.corrupt"), "theme: [\n");
  EXPECT_EQ(st::parse_settings_yaml(file_text())->ui_locale, "fr");

  // A link whose target is gone: the target is made.
  std::filesystem::remove(dotfiles / "murmurline.yaml");
  st::reset_settings_cache_for_tests();
  ASSERT_TRUE(st::load_settings());
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dotfiles / "murmurline.yaml"));
}

// A file nested 200 000 levels deep fails to load quickly and is kept aside at the first
// write, like any other unreadable file.
TEST_F(SettingsCache, DeeplyNestedFileFailsAndIsKeptAside) {
  const std::string deep = "theme: " + std::string(200000, '[') + std::string(200000, ']') + "\n";
  write_file(deep);
  for (int k = 0; k < 3; ++k) {
    auto s = st::load_settings();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "theme: invalid type: sequence, expected a string at line 1 column 8");
  }
  EXPECT_EQ(st::load_settings_cached(), st::default_settings());
  ASSERT_TRUE(st::save_language_setting("de"));
  EXPECT_EQ(murmurline::testing::read_text(file().string() + ".corrupt"), deep);
}

// Whatever stands in the settings file's place, start-up never waits on it: each is
// unreadable, with its message, and is kept aside at the first write like any other
// unreadable file.
TEST_F(SettingsCache, OnlyARegularFileIsRead) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [](const auto& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    st::reset_settings_cache_for_tests();
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    c.make(file());
    auto s = st::load_settings();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "the settings file is not a regular file");
    EXPECT_EQ(st::load_settings_cached(), st::default_settings());
    ASSERT_TRUE(st::save_language_setting("de"));
    EXPECT_TRUE(std::filesystem::exists(file().string() + ".corrupt"));
    EXPECT_TRUE(std::filesystem::is_regular_file(file()));
  }
}

// The pages put no bound on a text setting, so whatever the save command accepts must read
// back at the next start: a multi-megabyte `transform_rules` full of characters the writer
// has to escape (which makes the file larger than the value) survives a save and a restart.
TEST_F(SettingsCache, AFileTheProgramWroteReadsBackWhateverItsSize) {
  std::string rules;
  while (rules.size() < (3u << 20)) rules += "\"say \"\t\u00e9\" \\ => \"x\"\n";
  auto form = nlohmann::json::parse(st::serialize_app_settings(st::default_settings()));
  form["transform_rules"] = rules;
  ASSERT_TRUE(st::save_settings(form));
  ASSERT_GT(std::filesystem::file_size(file()), rules.size());

  st::reset_settings_cache_for_tests();  // the next start
  auto s = st::load_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->transform_rules, rules);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".corrupt"));
}

// Start-up reads the file before logging runs; the failure reaches the log file once
// logging has started, at warning level, and only once.
TEST_F(SettingsCache, AFailedWarmUpReadIsLoggedOnceFileLoggingRuns) {
  write_file("theme: [unclosed\n");
  st::warm_up_settings();
  murmurline::testing::TempDir logs;
  ASSERT_TRUE(murmurline::core::log::start_file_sink({.dir = logs.path()}));
  st::log_warm_up_failure();
  st::log_warm_up_failure();
  const auto path = murmurline::core::log::current_log_path();
  murmurline::core::log::stop_file_sink();
  const std::string text = murmurline::testing::read_text(path);
  const std::string line = "[settings] settings file could not be read at start-up: theme: ";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
  EXPECT_NE(text.rfind("WARN", at), std::string::npos) << text;

  // A good file leaves nothing to report.
  st::reset_settings_cache_for_tests();
  write_file("theme: light\n");
  st::warm_up_settings();
  murmurline::testing::TempDir logs2;
  ASSERT_TRUE(murmurline::core::log::start_file_sink({.dir = logs2.path()}));
  st::log_warm_up_failure();
  const auto path2 = murmurline::core::log::current_log_path();
  murmurline::core::log::stop_file_sink();
  EXPECT_EQ(murmurline::testing::read_text(path2).find("could not be read"), std::string::npos);
}
