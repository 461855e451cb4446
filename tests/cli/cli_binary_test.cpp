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

const std::string kUsageStart = "Usage: murmurline [COMMAND [ARGUMENT ...]]\n";
const std::string kTryHelp = "Try 'murmurline --help'.\n";
// A command's usage error: one line naming the command, then the pointer to its own help.
std::string usage(const std::string& command, const std::string& fault) {
  return "murmurline: " + command + ": " + fault + "\nTry 'murmurline " + command + " --help'.\n";
}

const Invocation kInvocations[] = {
    {{"--help"}, 0, kUsageStart, ""},
    {{"-h"}, 0, kUsageStart, ""},
    {{"help"}, 0, kUsageStart, ""},
    {{"--version"}, 0, "murmurline 0.9.2\n", ""},
    // A word the program does not know never starts the app (which would write the settings
    // and take the lock): one line naming it, and where to look.
    {{"--frobnicate"}, 2, "", "murmurline: unknown option '--frobnicate'\n" + kTryHelp},
    {{"transcibe", "x.wav"}, 2, "", "murmurline: unknown command 'transcibe'\n" + kTryHelp},
    {{"murmurline://auth", "--no-such"},
     2,
     "",
     "murmurline: unknown option '--no-such'\n" + kTryHelp},
    {{"murmurline://auth", "x"}, 2, "", "murmurline: unknown command 'x'\n" + kTryHelp},
    // Every command's usage errors in one wording.
    {{"transcribe"}, 2, "", usage("transcribe", "name at least one WAV file")},
    {{"transcribe", "--fast", "a.wav"}, 2, "", usage("transcribe", "unknown option '--fast'")},
    {{"transcribe", "--json=yes", "a.wav"},
     2,
     "",
     usage("transcribe", "option '--json' takes no value")},
    {{"health", "extra"}, 2, "", usage("health", "unexpected argument 'extra'")},
    {{"mcp", "--stdio"}, 2, "", usage("mcp", "unknown option '--stdio'")},
    {{"record", "--x"}, 2, "", usage("record", "unknown option '--x'")},
    {{"record", "--output"}, 2, "", usage("record", "option '--output' needs a value")},
    {{"record", "take.wav"}, 2, "", usage("record", "unexpected argument 'take.wav'")},
    {{"stop", "now"}, 2, "", usage("stop", "unexpected argument 'now'")},
    {{"status", "-j"}, 2, "", usage("status", "unknown option '-j'")},
    {{"transcode", "--fast", "a", "b"}, 2, "", usage("transcode", "unknown option '--fast'")},
    {{"transcode", "a"}, 2, "", usage("transcode", "name the input file and the output file")},
    {{"help", "transcibe"}, 2, "", usage("help", "unknown command 'transcibe'")},
    // Help wins over any other fault of the line; after "--" it is an operand.
    {{"record", "--bogus", "--help"}, 0, "Usage: murmurline record ", ""},
    {{"transcode", "--", "-h"},
     2,
     "",
     usage("transcode", "name the input file and the output file")},
    {{"help", "files"}, 0, "$HOME/.murmurline/run (ipc-token", ""},
    {{"health"}, 1, "", "Murmurline is not running (no $HOME/.murmurline/run/ipc-state.json"},
    // The file keeps its line, empty, when the app is not there; a file the app would refuse
    // is told as such first, in the program's words.
    {{"transcribe", "media/clip.wav"}, 1, "\n", "Murmurline is not running"},
    {{"transcribe", "--json", "media/notes.wav"},
     1,
     "{\"error\":\"not an audio file in a format the program reads",
     "murmurline: media/notes.wav: not an audio file in a format the program reads (WAV"},
    {{"mcp"}, 0, "", ""},  // standard input at its end at once
};

class CommandLineProgram : public ::testing::TestWithParam<Invocation> {};

TEST_P(CommandLineProgram, AnswersWithoutADisplayAndTouchesNothing) {
  const auto& c = GetParam();
  testing::TempHome home;
  // A folder that the commands may read (wav) but must not add to.
  stdfs::create_directories(home.home() / "media");
  // The smallest whole WAV file (16 kHz mono 16-bit, one sample), and one that is not audio.
  testing::write_text(home.home() / "media" / "clip.wav",
                      std::string("RIFF&\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80>\0\0\0}\0\0"
                                  "\x02\0\x10\0data\x02\0\0\0\x01\0",
                                  46));
  testing::write_text(home.home() / "media" / "notes.wav", "not audio");
  std::string err_has = c.err_has, out_has = c.out_has;
  for (std::string* text : {&err_has, &out_has})
    if (auto at = text->find("$HOME"); at != std::string::npos)
      text->replace(at, 5, home.home().string());
  const auto before = tree(home.home());
  core::process::SpawnOptions o;
  o.argv = {(testing::binary_dir() / "src" / "murmurline").string()};
  o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
  o.remove_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.cwd = home.home();
  auto r = core::process::run(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, c.status) << r->err;
  if (out_has.empty())
    EXPECT_EQ(r->out, "");
  else
    EXPECT_NE(r->out.find(out_has), std::string::npos) << r->out;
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

std::expected<core::process::Output, std::string> run_program(
    std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  core::process::SpawnOptions o;
  o.argv = {(testing::binary_dir() / "src" / "murmurline").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.remove_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.extra_env = std::move(env);
  return core::process::run(o);
}

const std::vector<std::string> kCommands = {"transcribe", "health",    "record", "stop",
                                            "status",     "transcode", "mcp",    "help"};

// Runs of blanks as one space: how the help and the rendered manual page are compared.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const bool blank = ch == ' ' || ch == '\n' || ch == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : ch;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The help's paragraphs (blocks between blank lines), each squeezed.
std::vector<std::string> paragraphs(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    if (auto p = squeezed(text.substr(start, end - start)); !p.empty()) out.push_back(p);
    start = end + 2;
  }
  return out;
}

class CommandHelp : public ::testing::TestWithParam<std::string> {};

// GNU's conventions: COMMAND --help, COMMAND -h and help COMMAND print one text on standard
// output with exit status 0: usage, options, exit statuses and an example.
TEST_P(CommandHelp, IsTheSameByEveryRoadAndSaysUsageOptionsStatusesAndAnExample) {
  const std::string& command = GetParam();
  testing::TempHome home;
  auto by_option = run_program({command, "--help"});
  ASSERT_TRUE(by_option) << by_option.error();
  EXPECT_EQ(by_option->status, 0) << by_option->err;
  EXPECT_EQ(by_option->err, "");
  const std::string& text = by_option->out;
  EXPECT_TRUE(text.starts_with("Usage: murmurline " + command)) << text;
  for (const char* part : {"\nOptions:\n", "  -h, --help", "\nExit status:\n  0  ", "\n  2  ",
                           "\nExample:\n  murmurline "})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  for (const auto& other :
       std::vector<std::vector<std::string>>{{command, "-h"}, {"help", command}}) {
    auto r = run_program(other);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out, text) << other[0] << " " << other[1];
  }
  // The list of commands names it, with one line.
  auto list = run_program({"--help"});
  ASSERT_TRUE(list);
  EXPECT_NE(list->out.find("\n  " + command + " "), std::string::npos) << list->out;
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandHelp, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param; });

// The manual page is printed by the program from the help's own table: man renders it without
// a warning, and it holds every command's help, paragraph by paragraph, and the environment
// and files.
TEST(ManualPage, RendersAndHoldsEveryCommandsHelp) {
  testing::TempHome home;
  auto page = run_program({"__man-page"});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->status, 0) << page->err;
  testing::write_text(home.home() / "murmurline.1", page->out);
  core::process::SpawnOptions o;
  o.argv = {"man", "--warnings", "-l", (home.home() / "murmurline.1").string()};
  o.extra_env = {{"MANWIDTH", "100"}, {"LC_ALL", "C.UTF-8"}, {"MAN_KEEP_FORMATTING", ""}};
  auto rendered = core::process::run(o);
  ASSERT_TRUE(rendered) << rendered.error();
  ASSERT_EQ(rendered->status, 0) << rendered->err;
  EXPECT_EQ(rendered->err, "");
  const std::string man = squeezed(rendered->out);
  for (const auto& command : kCommands) {
    auto help = run_program({command, "--help"});
    ASSERT_TRUE(help);
    for (auto p : paragraphs(help->out)) {
      if (p.starts_with("Usage: murmurline ")) p.erase(0, std::string("Usage: murmurline ").size());
      EXPECT_NE(man.find(p), std::string::npos) << command << ": " << p;
    }
  }
  for (const char* part : {"ENVIRONMENT", "MURMURLINE_HOME",
                           "Whisper downloads always go to the "
                           "models folder",
                           "FILES", "$XDG_CONFIG_HOME/murmurline/settings.yaml"})
    EXPECT_NE(man.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace murmurline::cli::test
