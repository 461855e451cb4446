#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "commands/output.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"

namespace out = murmurline::commands::output;
namespace fs = std::filesystem;
using murmurline::testing::EnvGuard;
using murmurline::testing::read_text;
using murmurline::testing::TempDir;
using murmurline::testing::write_text;

namespace {

// The execute permission is what lets the script be started by name through PATH.
void write_program(const fs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// WSL stand-ins: wslpath maps /x/y to C:\x\y (or fails on request), wscript.exe records
// its arguments and working directory.
class WslRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file named "fail" beside the script switches it to the error, so a test can turn failure
    // on between two calls. Otherwise the second argument is converted: /tmp/a becomes C:\tmp\a.
    write_program(bin.path() / "wslpath", "if [ -e '" + (bin.path() / "fail").string() +
                                              "' ]; then printf 'bad path\\n' >&2; exit 1; fi\n"
                                              "printf 'C:%s\\n' \"$2\" | tr / '\\\\'\n");
    write_program(bin.path() / "wscript.exe",
                  "{ printf '%s\\n' \"$@\"; pwd; } > '" + (bin.path() / "wscript.tmp").string() +
                      "' && mv '" + (bin.path() / "wscript.tmp").string() + "' '" +
                      (bin.path() / "wscript.args").string() + "'\n");
    out::PasteConfig cfg;
    cfg.wsl_lib_path = bin.path() / "no-wsl";
    // This folder does not exist yet; the code under test has to create it, which lets a test
    // check the permissions it gets.
    cfg.wsl_helper_dir = helpers.path() / "murmurline-helper";
    cfg.windows_cwd = cwd.path();
    cfg.pre_paste_wait = std::chrono::milliseconds(1);
    out::set_paste_config(cfg);
  }
  void TearDown() override { out::set_paste_config({}); }
  // The stand-in launcher runs on its own: its file appears whole (renamed into place).
  std::string wscript_args() {
    fs::path p = bin.path() / "wscript.args";
    while (!fs::exists(p)) usleep(10000);
    return read_text(p);
  }
  // The folders must be declared before the PATH guard, because members are initialised in
  // declaration order and the guard's value uses bin.path().
  TempDir bin, helpers, cwd;
  EnvGuard path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  EnvGuard distro{"WSL_DISTRO_NAME", "Debian"};
  EnvGuard interop{"WSL_INTEROP", std::nullopt};
};

}  // namespace

TEST(PasteRoad, ChoiceOfRoad) {
  TempDir tmp;
  fs::path lib = tmp.path() / "wsl-lib";
  // Any one sign is enough: the library folder, a distro name or an interop value. The last two
  // rows show that an invalid distro name is merely ignored: alone it gives false, with an interop
  // value the answer is still true.
  struct Case {
    std::optional<std::string> distro, interop;
    bool lib_exists, wsl;
  } cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {std::nullopt, std::nullopt, true, true},
      {"Ubuntu", std::nullopt, false, true},
      {std::nullopt, "/run/WSL/1_interop", false, true},
      {std::string("\xff\xfe"), std::nullopt, false, false},  // not valid Unicode: does not count
      {std::string("\xff\xfe"), "/run/x", false, true},
  };
  for (const auto& c : cases) {
    EnvGuard d("WSL_DISTRO_NAME", c.distro), i("WSL_INTEROP", c.interop);
    // The folder is made or removed for each row, since the second row creates it and the third
    // needs it gone.
    if (c.lib_exists)
      fs::create_directories(lib);
    else
      fs::remove_all(lib);
    out::PasteConfig cfg;
    cfg.wsl_lib_path = lib;
    out::set_paste_config(cfg);
    EXPECT_EQ(out::wsl_paste_road(), c.wsl) << c.distro.value_or("-") << " " << c.lib_exists;
  }
  out::set_paste_config({});
}

TEST(PasteCommands, FixedReplies) {
  EXPECT_EQ(*out::get_paste_permission_granted(), true);
  EXPECT_EQ(*out::request_paste_permission(), true);
  EXPECT_EQ(out::open_accessibility_system_settings().error(),
            "open_accessibility_system_settings is only supported on macOS");
  murmurline::core::process::SpawnOptions o;
  // A folder is set beforehand to show that the call replaces it rather than filling in only an
  // empty one.
  o.cwd = "/elsewhere";
  out::set_wsl_helper_cwd(o);
  EXPECT_EQ(o.cwd, fs::path("/mnt/c"));
}

TEST_F(WslRoad, WritesPrivateHelpersAndStartsLauncher) {
  auto r = out::simulate_paste();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is_null());
  fs::path dir = helpers.path() / "murmurline-helper";
  fs::path vbs = dir / "murmurline_paste.vbs";
  std::string win_vbs = "C:" + vbs.string();
  std::replace(win_vbs.begin(), win_vbs.end(), '/', '\\');
  // The record is one argument per line followed by the working directory. The expected folder is
  // made canonical because pwd may print a resolved path.
  EXPECT_EQ(wscript_args(),
            "//nologo\n" + win_vbs + "\n" + fs::canonical(cwd.path()).string() + "\n");

  std::string win_ps1 = "C:" + (dir / "murmurline_paste.ps1").string();
  std::replace(win_ps1.begin(), win_ps1.end(), '/', '\\');
  // The VBS file has CRLF line ends, while the PS1 file checked below must not contain a single
  // carriage return.
  EXPECT_EQ(read_text(vbs),
            "Set sh = CreateObject(\"WScript.Shell\")\r\nsh.Run \"powershell.exe -NoProfile "
            "-ExecutionPolicy "
            "Bypass -WindowStyle Hidden -File " +
                win_ps1 + "\", 0, False\r\n");
  // A PowerShell here-string opens with @' at the end of a line and closes with '@ at the start of
  // one, so both ends of the script are compared exactly, line breaks included.
  std::string ps1 = read_text(dir / "murmurline_paste.ps1");
  EXPECT_EQ(ps1.substr(0, 13), "\nAdd-Type @'\n");
  EXPECT_NE(
      ps1.find("        inp[3].type_ = 1; inp[3].wVk = 0x11; inp[3].dwFlags = 2; // Ctrl up\n"),
      std::string::npos);
  EXPECT_EQ(ps1.find('\r'), std::string::npos);
  EXPECT_TRUE(ps1.ends_with("'@\n[KbSend]::PasteCtrlV()\n"));

  // The mask 0777 drops the file type bits. What remains must give access to the owner alone: 0700
  // for the folder, 0600 for the script.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(vbs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WslRoad, RefusesPlantedLinksAndReportsWslpathErrors) {
  fs::path dir = helpers.path() / "murmurline-helper";
  fs::create_directory(dir);
  fs::path victim = helpers.path() / "victim";
  write_text(victim, "keep");
  // The helper's name is already taken by a link to another file. Writing through it would change
  // "victim", so its content is the proof.
  fs::create_symlink(victim, dir / "murmurline_paste.ps1");
  auto r = out::paste_keystroke_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed to write PS1 helper: ", 0), 0u) << r.error();
  EXPECT_EQ(read_text(victim), "keep");

  // With the link gone the PS1 file can be written, so the call gets as far as wslpath, whose
  // error output is passed on with its newline.
  fs::remove(dir / "murmurline_paste.ps1");
  write_text(bin.path() / "fail", "");
  r = out::paste_keystroke_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "wslpath failed: bad path\n");

  // A folder someone else could have made for us: a link is not accepted as the folder.
  fs::remove_all(dir);
  // The link leads to a real folder, so a check that follows links would accept it. The "fail"
  // file is still there, so this error also shows that the folder is checked before wslpath runs.
  fs::create_directory_symlink(helpers.path(), dir);
  r = out::paste_keystroke_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("not a private directory"), std::string::npos) << r.error();
}

TEST(DefaultHelperDir, HoldsNoSpaces) {
  // The VBS line passes the script path to powershell.exe without quotes, so a space in the folder
  // name would split the argument.
  EXPECT_EQ(out::default_wsl_helper_dir().string().find(' '), std::string::npos);
  EXPECT_EQ(out::default_wsl_helper_dir().parent_path(), fs::path("/tmp"));
}

TEST(PasteX11, NoDisplayIsTheConnectionError) {
  EnvGuard display("DISPLAY", ":987");
  // Both WSL variables are cleared and the library path does not exist, so the X11 road is taken
  // even on a WSL machine.
  EnvGuard d("WSL_DISTRO_NAME", std::nullopt), i("WSL_INTEROP", std::nullopt);
  out::PasteConfig cfg;
  cfg.wsl_lib_path = "/nonexistent/wsl/lib";
  out::set_paste_config(cfg);
  EXPECT_EQ(out::paste_keystroke_blocking().error(),
            "no connection could be established: (no successful connection)");
  out::set_paste_config({});
}
