// The real `murmurline` program's command line, without a display: it answers and leaves the
// home folder exactly as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/testing.hpp"

namespace murmurline::cli::test {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> tree(const stdfs::path& root) {
  std::set<std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(root))
    out.insert(stdfs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  return out;
}

// Each start of the program loads the whole desktop stack's libraries, which takes seconds on a
// busy machine: one row per test keeps each within the hang detector however slow the start.
struct Invocation {
  std::vector<std::string> args;
  int status;
  // Empty: that stream stays empty. "$HOME" stands for the temporary home folder.
  std::string out_has, err_has;
};

const std::string kUsageStart = "Usage: murmurline [COMMAND]\n";
const std::string kTryHelp = "Try 'murmurline --help'.\n";

const Invocation kInvocations[] = {
    {{"--help"}, 0, kUsageStart, ""},
    {{"-h"}, 0, kUsageStart, ""},
    {{"--version"}, 0, "murmurline 0.9.2\n", ""},
    // A word the program does not know never starts the app (which would write the settings
    // and take the lock): one line naming it, and where to look.
    {{"--frobnicate"}, 2, "", "murmurline: unknown option '--frobnicate'\n" + kTryHelp},
    {{"transcibe", "x.wav"}, 2, "", "murmurline: unknown command 'transcibe'\n" + kTryHelp},
    {{"help"}, 2, "", "murmurline: unknown command 'help'\n" + kTryHelp},
    {{"murmurline://auth", "--no-such"},
     2,
     "",
     "murmurline: unknown option '--no-such'\n" + kTryHelp},
    {{"murmurline://auth", "x"}, 2, "", "murmurline: unknown command 'x'\n" + kTryHelp},
    {{"transcribe"}, 2, "", "murmurline: transcribe: name at least one WAV file\n" + kTryHelp},
    {{"transcribe", "--fast", "a.wav"},
     2,
     "",
     "murmurline: transcribe: unknown option '--fast'\n" + kTryHelp},
    {{"health", "extra"}, 2, "", "murmurline: health takes no arguments\n" + kTryHelp},
    {{"health"}, 1, "", "Murmurline is not running (no $HOME/.murmurline/run/ipc-state.json"},
    {{"transcribe", "media/clip.wav"}, 1, "", "Murmurline is not running"},
    {{"mcp"}, 0, "", ""},  // standard input at its end at once
};

class CommandLineProgram : public ::testing::TestWithParam<Invocation> {};

TEST_P(CommandLineProgram, AnswersWithoutADisplayAndTouchesNothing) {
  const auto& c = GetParam();
  testing::TempHome home;
  // A folder that the commands may read (wav) but must not add to.
  stdfs::create_directories(home.home() / "media");
  testing::write_text(home.home() / "media" / "clip.wav", "RIFF");
  std::string err_has = c.err_has;
  if (auto at = err_has.find("$HOME"); at != std::string::npos)
    err_has.replace(at, 5, home.home().string());
  const auto before = tree(home.home());
  core::process::SpawnOptions o;
  o.argv = {(testing::binary_dir() / "src" / "murmurline").string()};
  o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
  o.remove_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.cwd = home.home();
  auto r = core::process::run(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, c.status) << r->err;
  if (c.out_has.empty())
    EXPECT_EQ(r->out, "");
  else
    EXPECT_NE(r->out.find(c.out_has), std::string::npos) << r->out;
  if (err_has.empty())
    EXPECT_EQ(r->err, "");
  else if (c.status == 2)
    EXPECT_EQ(r->err, err_has);
  else
    EXPECT_NE(r->err.find(err_has), std::string::npos) << r->err;
  EXPECT_EQ(tree(home.home()), before);
}

std::string invocation_name(const ::testing::TestParamInfo<Invocation>& info) {
  std::string name = std::to_string(info.index);
  for (const auto& arg : info.param.args)
    for (char ch : arg) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandLineProgram, ::testing::ValuesIn(kInvocations),
                         invocation_name);

TEST(CommandLineHelp, NamesTheCommandsTheVariablesAndTheFiles) {
  testing::TempHome home;
  core::process::SpawnOptions o;
  o.argv = {(testing::binary_dir() / "src" / "murmurline").string(), "--help"};
  auto r = core::process::run(o);
  ASSERT_TRUE(r) << r.error();
  for (const std::string& part : std::vector<std::string>{
           "transcribe [--json] FILE.wav", "health", "mcp", "MURMURLINE_HOME", "XDG_CONFIG_HOME",
           // The hub variables steer only the Whisper lookup.
           "HUGGINGFACE_HUB_CACHE, TRANSFORMERS_CACHE, HF_HOME\n"
           "                           where the Whisper engine looks for an installed Whisper",
           "Whisper downloads always go to the models folder", "127.0.0.1:1424",
           (home.config() / "murmurline/settings.yaml").string(),
           (home.home() / ".murmurline/run").string()})
    EXPECT_NE(r->out.find(part), std::string::npos) << part << "\n" << r->out;
}

}  // namespace
}  // namespace murmurline::cli::test
