// Device listing, microphone checks, system information and the platform commands, with
// stand-ins for pactl, arecord, cmd.exe, rundll32.exe, clip.exe and xdg-open on PATH.
#include "audio/devices.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "audio/system_info.hpp"
#include "audio_env.hpp"
#include "murmur_audio/capture.hpp"

namespace {
using namespace murmurline::audio;
using murmurline::testing::EnvGuard;
using murmurline::testing::read_text;
using murmurline::testing::TempDir;
using murmurline::testing::write_text;
namespace env = murmurline::testing::audio;
namespace hooks = murmur_audio::capture::testing;

class Platform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env::install_audio_home(); }
  void SetUp() override {
    hooks::set_wslg_socket_path(dir_ / "PulseServer");
    // Helpers started for WSL run in this folder, which is the directory the recorded "cwd=" lines
    // are compared with.
    system_info::testing::set_wsl_helper_cwd(dir_.path());
    // The script folder is shared by the whole test binary, so tools left by an earlier test have
    // to be removed first.
    for (const char* tool : {"pactl", "arecord", "cmd.exe", "rundll32.exe", "clip.exe", "xdg-open"})
      env::remove_script(tool);
    devices::set_debug_line_sink([this](std::string line) { debug_.push_back(std::move(line)); });
  }
  // The sink holds a pointer to this fixture and must be cleared before the fixture is destroyed.
  void TearDown() override { devices::set_debug_line_sink(nullptr); }
  void wsl_on() {
    write_text(dir_ / "PulseServer", "");
    wsl_ = std::make_unique<EnvGuard>("WSL_DISTRO_NAME", "Ubuntu");
  }
  // A stand-in that appends its arguments (one per line) and a separator to `log`.
  void recording_tool(const std::string& name, const std::string& then = "exit 0") {
    // Appending keeps a record for each run. The "--" line is written last to mark a complete
    // record, and `then` follows it to choose the exit status.
    env::write_script(name,
                      "{ printf '%s\\n' \"$@\"; echo \"cwd=$(pwd) PULSE_SERVER=$PULSE_SERVER\"; "
                      "echo --; } >> \"" +
                          (dir_ / (name + ".log")).string() + "\"\n" + then);
  }
  // Waits without a limit until a complete record is there, so call it only for a tool that is
  // expected to run.
  std::string tool_log(const std::string& name) {
    auto p = dir_ / (name + ".log");
    auto complete = [&] {  // detached launches finish in their own time
      return std::filesystem::exists(p) && read_text(p).ends_with("--\n");
    };
    while (!complete()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_text(p);
  }
  TempDir dir_;
  EnvGuard no_wsl1_{"WSL_DISTRO_NAME", std::nullopt};
  EnvGuard no_wsl2_{"WSL_INTEROP", std::nullopt};
  std::unique_ptr<EnvGuard> wsl_;
  std::vector<std::string> debug_;
};

TEST(PactlParser, PairsNamesWithDescriptions) {
  // The listing holds one trap per rule: the monitor source is dropped, a later Name replaces
  // "stale", blanks and carriage returns are trimmed, and a second Description without a new Name
  // is ignored. A Name after a finished pair starts another entry even within the same source, as
  // "other" shows.
  const char* listing =
      "Source #0\r\n"
      "\tState: SUSPENDED\n"
      "\tName: alsa_output.pci.analog-stereo.monitor\n"
      "\tDescription: Monitor of Built-in Audio\n"
      "Source #1\n"
      "\tName: stale\n"
      "\tName:   alsa_input.usb-Blue_Yeti  \n"
      "\tDescription: Yeti Stereo Microphone\r\n"
      "\tDescription: orphan\n"
      "Source #2\n"
      "\tName: RDPSource\n"
      "\tDescription: RDP Source\n"
      "\tName: other\n"
      "\tDescription: RDP Source\n";
  std::vector<devices::DeviceEntry> expected = {
      {"alsa_input.usb-Blue_Yeti", "Yeti Stereo Microphone"},
      {"RDPSource", "RDP Source (WSL Passthrough)"},
      {"other", "RDP Source (WSL Passthrough)"}};
  EXPECT_EQ(devices::parse_pactl_sources(listing), expected);
  // The lone byte 0xFF becomes one replacement character, the valid two-byte letter is kept, and
  // the cut-off sequence E2 82 at the end becomes one replacement, not two.
  EXPECT_EQ(devices::utf8_lossy("ok \xff\xc3\xa9 \xe2\x82"),
            "ok \xEF\xBF\xBD\xc3\xa9 \xEF\xBF\xBD");
}

TEST_F(Platform, DeviceListFromPactlEvenWhenItFails) {
  // The shell's printf turns \377 into the byte 0xFF, which must come out as the replacement
  // character in the JSON. The exit status of 1 does not discard the output already printed.
  env::write_script("pactl",
                    "[ \"$*\" = \"list sources\" ] || exit 9\n"
                    "printf '\\tName: mic1\\n\\tDescription: Mic \\377One\\n'; exit 1");
  auto list = devices::get_audio_input_devices();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(), R"([{"id":"mic1","name":"Mic )"
                          "\xEF\xBF\xBD"
                          R"(One"}])");
  EXPECT_EQ(debug_, std::vector<std::string>{"🎤 [pactl] Found 1 audio input devices"});

  env::remove_script("pactl");
  EnvGuard path("PATH", env::bin_dir().string());
  auto none = devices::get_audio_input_devices();
  // A missing tool still yields success with an empty list; the failure shows only in the debug
  // line.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
  EXPECT_EQ(debug_.back(), "⚠️ Failed to enumerate audio devices via pactl");
}

TEST_F(Platform, MicrophoneAvailability) {
  EnvGuard path("PATH", env::bin_dir().string());  // no real pactl/arecord
  // Outside WSL a source that is not a monitor is enough; otherwise the output of arecord decides,
  // where "card 0: PCH" counts and "none" does not. Inside WSL only RDPSource counts, so the last
  // row stays false although arecord prints a card.
  struct Case {
    const char* what;
    const char* pactl;    // script body, or nullptr for none
    const char* arecord;  // script body, or nullptr for none
    bool wsl;
    bool expected;
  };
  const Case cases[] = {
      {"a real source", "printf '0\\tmic\\tm\\ts16le\\tIDLE\\n'", nullptr, false, true},
      {"monitors only, no card", "printf '0\\tx.monitor\\n'", "echo none", false, false},
      {"monitors only, arecord card", "printf '0\\tx.monitor\\n'", "echo 'card 0: PCH'", false,
       true},
      {"no tools", nullptr, nullptr, false, false},
      {"wsl with RDPSource", "[ \"$*\" = \"list sources short\" ] && printf '1\\tRDPSource\\n'",
       "echo card", true, true},
      {"wsl without it", "printf '1\\tmic\\n'", "echo card", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env::remove_script("pactl");
    env::remove_script("arecord");
    if (c.pactl) env::write_script("pactl", c.pactl);
    if (c.arecord) env::write_script("arecord", c.arecord);
    std::unique_ptr<EnvGuard> wsl;
    if (c.wsl) {
      write_text(dir_ / "PulseServer", "");
      wsl = std::make_unique<EnvGuard>("WSL_INTEROP", "/run/x");
    }
    auto r = devices::check_microphone_available();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nlohmann::json(c.expected));
    // The socket file would otherwise outlive its row and affect the next ones.
    std::filesystem::remove(dir_ / "PulseServer");
  }
  // WSL without the WSLg socket: false, without running anything.
  env::write_script("pactl", "printf 'RDPSource\\n'");
  EnvGuard wsl("WSL_INTEROP", "/run/x");
  EXPECT_EQ(*devices::check_microphone_available(), nlohmann::json(false));
}

TEST_F(Platform, FixedPermissionAnswers) {
  EXPECT_EQ(*devices::get_microphone_permission_status(), nlohmann::json("authorized"));
  EXPECT_EQ(*devices::request_microphone_permission(), nlohmann::json("authorized"));
  EXPECT_EQ(devices::open_microphone_system_settings().error(),
            "open_microphone_system_settings is only supported on macOS");
}

TEST(OsRelease, NamesVersionsAndTheDistributionTable) {
  // The texts cover double quotes, single quotes, no quotes and CRLF line ends. PRETTY_NAME must
  // not be taken for NAME, and of two NAME lines the later one wins: Archcraft replaces openSUSE
  // and is then shown as Arch.
  struct Case {
    const char* text;
    std::optional<std::string> distro, version;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
       "GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian", "12"},
      {"NAME=Linux Mint\r\nVERSION_ID=21.3\r\n", "Linux Mint", "21.3"},
      {"NAME='Red Hat Enterprise Linux'\n", "RHEL", std::nullopt},
      {"NAME=\"openSUSE Tumbleweed\"\nNAME=Archcraft\n", "Arch", std::nullopt},
      {"ID=x\nNAME=\n", std::nullopt, std::nullopt},  // a line of 5 chars: NAME= -> empty name
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = system_info::parse_os_release(c.text);
    std::optional<std::string> shown;
    if (r.name) shown = system_info::distro_display_name(*r.name);
    if (c.distro) {
      EXPECT_EQ(shown, c.distro) << c.text;
    }
    EXPECT_EQ(r.version_id, c.version) << c.text;
  }
}

TEST_F(Platform, SystemInformation) {
  write_text(dir_ / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  system_info::testing::set_os_release_path(dir_ / "os-release");
  auto info = system_info::get_system_info();
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  for (auto& [k, v] : info->items()) keys.push_back(k);
  // This order is not alphabetical, so the reply has to keep its keys in the order they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "is_wsl", "gpu_name", "gpu_vram_mb", "build_date",
                                            "cpu_arch", "linux_distro", "linux_distro_version"}));
  EXPECT_EQ((*info)["os"], "Linux");
  // Without a GPU probe the key is still present and holds null.
  EXPECT_EQ((*info)["gpu_name"], nullptr);
  EXPECT_EQ((*info)["cpu_arch"], "x86_64");
  EXPECT_EQ((*info)["linux_distro"], "Debian");
  EXPECT_EQ((*info)["linux_distro_version"], "12");
  // "0.1.0 (Sep 06, 2026 11:14 AM)"
  std::string date = (*info)["build_date"];
  // The pattern asks for a twelve-hour clock: hours run from 01 to 12, so 00 and 13 are rejected.
  EXPECT_TRUE(std::regex_match(
      date, std::regex(R"(\d+\.\d+\.\d+ \((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec))"
                       R"( [0-3]\d, \d{4} (0[1-9]|1[0-2]):[0-5]\d (AM|PM)\))")))
      << date;

  // The probe is global state; it is cleared at the end so that later tests do not see this card.
  system_info::set_gpu_probe([] { return std::optional(system_info::GpuInfo{"RTX 4090", 24564}); });
  // An unreadable release file leaves both distribution fields empty and does not fail the call.
  system_info::testing::set_os_release_path(dir_ / "absent");
  EnvGuard wsl("WSL_DISTRO_NAME", "");
  auto wsl_info = system_info::collect_system_info();
  EXPECT_EQ(wsl_info.os, "Linux (WSL)");
  EXPECT_EQ(wsl_info.gpu_name, "RTX 4090");
  EXPECT_EQ(wsl_info.gpu_vram_mb, 24564u);
  EXPECT_FALSE(wsl_info.linux_distro);
  EXPECT_FALSE(wsl_info.linux_distro_version);
  EXPECT_EQ(*system_info::is_wsl_environment(), nlohmann::json(true));
  system_info::set_gpu_probe(nullptr);
}

TEST(UrlScheme, OnlyWebAndMailLinksPass) {
  // Leading blanks and upper case are accepted. "http:/x" fails for its single slash and "http"
  // because it has no separator at all.
  const std::pair<const char*, bool> cases[] = {{"  HTTPS://example.com", true},
                                                {"http://x", true},
                                                {"mailto:a@b.c", true},
                                                {"javascript:alert(1)", false},
                                                {"file:///etc/passwd", false},
                                                {"http:/x", false},
                                                {"http", false},
                                                {"", false}};
  for (auto [url, ok] : cases)
    EXPECT_EQ(system_info::validate_url_scheme(url).has_value(), ok) << url;
  // The message quotes the URL trimmed but in its original case.
  EXPECT_EQ(system_info::validate_url_scheme("  ftp://X ").error(),
            "Refusing to open URL with disallowed scheme (only http/https/mailto): ftp://X");
}

TEST_F(Platform, OpenUrlLinuxPassesTheUrlAsOneArgument) {
  recording_tool("xdg-open");
  // The space, the semicolon and the command substitution would be split or run by a shell. The
  // first line of the log must equal the whole URL, which shows that it arrived as a single
  // argument.
  const std::string url = "https://example.com/a b;$(touch pwned)";
  ASSERT_TRUE(system_info::open_url_linux(url));
  EXPECT_EQ(tool_log("xdg-open").substr(0, url.size() + 1), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
  EXPECT_FALSE(system_info::open_url_linux("file:///etc/passwd"));
  // With no such folder the launch itself fails, which is reported differently from a refused
  // scheme.
  EnvGuard path("PATH", (dir_ / "nothing").string());
  EXPECT_TRUE(system_info::open_url_linux("https://x")
                  .error()
                  .starts_with("Failed to open URL via xdg-open: "));
}

TEST_F(Platform, OpenUrlWslEscapesForCmdOrUsesRundll32) {
  struct Case {
    const char* what;
    std::string url;
    bool cmd_succeeds;
    std::string cmd_args;     // empty: cmd.exe must not run
    std::string rundll_args;  // empty: rundll32 must not run
  };
  // The tail of each record: the helper folder, an empty PULSE_SERVER and the separator.
  const std::string cwd = "cwd=" + dir_.path().string() + " PULSE_SERVER=\n--\n";
  // For cmd.exe each of & | < > ^ gets a caret in front, so e^f becomes e^^f. The blank line among
  // its arguments is the empty title that start takes before the URL. URLs with a percent sign, an
  // exclamation mark or a quote go straight to rundll32 unescaped, because cmd.exe gives those
  // characters meanings of their own.
  const Case cases[] = {
      {"caret first", "https://x.test/?q=a&b|c<d>e^f", true,
       "/c\nstart\n\nhttps://x.test/?q=a^&b^|c^<d^>e^^f\n", ""},
      {"fallback", "https://x.test/?q=a&b", false, "/c\nstart\n\nhttps://x.test/?q=a^&b\n",
       "url.dll,FileProtocolHandler\nhttps://x.test/?q=a&b\n"},
      {"percent", "https://x.test/cb?code=a%2Fb%26c", true, "",
       "url.dll,FileProtocolHandler\nhttps://x.test/cb?code=a%2Fb%26c\n"},
      {"bang", "https://x.test/!PATH!", true, "",
       "url.dll,FileProtocolHandler\nhttps://x.test/!PATH!\n"},
      {"quote", "https://x.test/\"&calc", true, "",
       "url.dll,FileProtocolHandler\nhttps://x.test/\"&calc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_ / "cmd.exe.log");
    std::filesystem::remove(dir_ / "rundll32.exe.log");
    recording_tool("cmd.exe", c.cmd_succeeds ? "exit 0" : "exit 1");
    recording_tool("rundll32.exe");
    ASSERT_TRUE(system_info::open_url_wsl(c.url));
    if (!c.rundll_args.empty()) {
      EXPECT_EQ(tool_log("rundll32.exe"), c.rundll_args + cwd);
    }
    // This log is read without waiting: the exit status of cmd.exe decides on the fallback, so it
    // has finished by the time the call returns.
    EXPECT_EQ(std::filesystem::exists(dir_ / "cmd.exe.log") ? read_text(dir_ / "cmd.exe.log") : "",
              c.cmd_args.empty() ? "" : c.cmd_args + cwd);
    if (c.rundll_args.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "rundll32.exe.log"));
    }
  }
  EXPECT_FALSE(system_info::open_url_wsl("javascript:x"));
  EXPECT_EQ(system_info::open_url_windows("https://x").error(),
            "open_url_windows is only available on Windows");
}

TEST_F(Platform, CopyToWindowsClipboard) {
  env::write_script("clip.exe", "cat > \"" + (dir_ / "clip").string() + "\"");
  const std::string text = "héllo & \"world\"\n";
  ASSERT_TRUE(system_info::copy_to_windows_clipboard(text));
  EXPECT_EQ(read_text(dir_ / "clip"), text);
  // Empty text must still run the tool; if it were skipped, the file would keep the previous text.
  ASSERT_TRUE(system_info::copy_to_windows_clipboard(""));
  EXPECT_EQ(read_text(dir_ / "clip"), "");

  // All input is read before the exit, so the write succeeds and the status is what gets reported.
  env::write_script("clip.exe", "cat > /dev/null; exit 3");
  EXPECT_EQ(system_info::copy_to_windows_clipboard("x").error(),
            "clip.exe exited with status: exit status: 3");
  // A clip.exe that reads nothing and exits: a write error or its status, never a crash.
  env::write_script("clip.exe", "exit 0");
  // One mebibyte is more than a default Linux pipe holds, so the write cannot finish against a
  // reader that never reads. A broken-pipe signal left at its default action would end the whole
  // test binary here.
  auto big = system_info::copy_to_windows_clipboard(std::string(1 << 20, 'x'));
  if (!big) {
    EXPECT_TRUE(big.error().starts_with("Failed to write to clip.exe: ")) << big.error();
  }
  env::remove_script("clip.exe");
  // Now the process cannot be started at all, a failure with its own message, apart from a write
  // error or a bad exit status.
  EnvGuard path("PATH", (dir_ / "nothing").string());
  EXPECT_TRUE(system_info::copy_to_windows_clipboard("x").error().starts_with(
      "Failed to spawn clip.exe: "));
}

}  // namespace
