/*
 * Exercises the transcript output functions: proposing a file name, saving through a dialog or
 * straight into a folder, and handing a path to the desktop's opener. The OutputFiles fixture
 * installs a scripted dialog service, so a test queues its answers first and the calls under test
 * use them up in order. A reply holds a value, a JSON null for a cancelled dialog, or an error
 * text. Files are read back from a temporary folder to prove what was written and what was left
 * alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>

#include "commands/output.hpp"
#include "support/testing.hpp"

namespace out = murmurline::commands::output;
namespace fs = std::filesystem;
using murmurline::testing::EnvGuard;
using murmurline::testing::read_text;
using murmurline::testing::TempDir;
using murmurline::testing::write_text;

namespace {

// Answers like the GTK chooser: a chosen path, a URL for a non-local location, or cancel.
class ScriptedDialogs : public out::DialogService {
 public:
  std::deque<std::optional<out::DialogAnswer>> answers;
  std::vector<out::DialogFilter> last_filters;
  std::string last_name;
  int calls = 0;
  std::optional<out::DialogAnswer> save_file(const std::vector<out::DialogFilter>& filters,
                                             const std::string& name) override {
    last_filters = filters;
    last_name = name;
    return next();
  }
  std::optional<out::DialogAnswer> pick_folder() override { return next(); }

 private:
  // Hands out the answers in queue order and counts the call. A test must queue one answer per
  // dialog it triggers, because front() on an empty deque is undefined.
  std::optional<out::DialogAnswer> next() {
    ++calls;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

class OutputFiles : public ::testing::Test {
 protected:
  // The fixture keeps its own pointer to the installed service, so a test can queue answers and
  // afterwards look at the filters and name that reached it.
  void SetUp() override {
    dialogs = std::make_shared<ScriptedDialogs>();
    out::set_dialog_service(dialogs);
  }
  void TearDown() override { out::set_dialog_service(nullptr); }
  std::shared_ptr<ScriptedDialogs> dialogs;
  TempDir tmp;
};

}  // namespace

// The rows fix the order of the rules: a dot in the name wins, then a brace as the first visible
// character gives .json, then an arrow gives .srt, and everything else is .txt. So "notes.md"
// stays as it is although its content starts with a brace.
TEST(TranscriptFileKind, ProposedNames) {
  struct Case {
    std::string filename, content, expected;
  } cases[] = {
      {"t", "  \n {\"text\": 1}", "t.json"},
      {"t", "\u00a0\u2003{}", "t.json"},  // Unicode white space before the brace
      {"t", "1\n00:00:01,000 --> 00:00:02,000\nhi", "t.srt"},
      {"t", "x {\"a\": \" --> \"}", "t.srt"},  // brace not first: srt test decides
      {"t", "plain prose", "t.txt"},
      {"", "", ".txt"},
      {"t", "   ", "t.txt"},
      {"notes.md", "{\"a\":1}", "notes.md"},  // a dot anywhere: unchanged
  };
  for (const auto& c : cases)
    EXPECT_EQ(out::proposed_file_name(c.filename, c.content), c.expected) << c.content;
}

TEST_F(OutputFiles, SaveDialogWritesChosenPathOrReportsCancel) {
  fs::path chosen = tmp.path() / "chosen.txt";
  // The old text has 29 bytes and the new one 14, so a write that did not truncate would leave a
  // tail and fail the read-back.
  write_text(chosen, "an older and much longer text");
  // One answer for each of the three saves below: a path, a cancel and a remote location.
  dialogs->answers = {chosen, std::nullopt, out::DialogUrl{"sftp://host/x.txt"}};

  auto r = out::save_transcript_dialog("{\"text\":\"hé\"}", "transcript_1");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, chosen.string());
  EXPECT_EQ(read_text(chosen), "{\"text\":\"hé\"}");
  // "transcript_1" has no dot and the content starts with a brace, so the dialog is offered the
  // name with .json added.
  EXPECT_EQ(dialogs->last_name, "transcript_1.json");
  ASSERT_EQ(dialogs->last_filters.size(), 1u);
  EXPECT_EQ(dialogs->last_filters[0].name, "Text files");
  EXPECT_EQ(dialogs->last_filters[0].extensions, (std::vector<std::string>{"txt", "json", "srt"}));

  // Cancel counts as success with a null value, not as an error, and the file from the first save
  // must stay untouched.
  auto cancelled = out::save_transcript_dialog("other", "x");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(read_text(chosen), "{\"text\":\"hé\"}");

  EXPECT_EQ(out::save_transcript_dialog("x", "x").error(), "Invalid file path");
}

TEST_F(OutputFiles, SaveDialogReportsOsErrorAlone) {
  // The parent folder does not exist, so the write fails with ENOENT. The reply is the bare system
  // text, without the prefix that saving to a directory puts in front.
  dialogs->answers = {tmp.path() / "missing" / "a.txt"};
  auto r = out::save_transcript_dialog("x", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(OutputFiles, PickDirectory) {
  // Each line below takes the next answer, so the three expectations must stay in this order and
  // call pick_directory once each.
  dialogs->answers = {tmp.path(), std::nullopt, out::DialogUrl{"smb://share/"}};
  EXPECT_EQ(*out::pick_directory(), tmp.path().string());
  EXPECT_TRUE(out::pick_directory()->is_null());
  EXPECT_EQ(out::pick_directory().error(), "Invalid folder path");
}

TEST_F(OutputFiles, SaveToDirectoryRejectsNamesThatLeaveIt) {
  // The NUL case needs an explicit length: built from the plain literal, the string would end at
  // the NUL and be just "a".
  struct Case {
    std::string filename, error;
  } cases[] = {
      {"", "Filename must not be empty"},
      {"../evil.txt", "Filename must not contain path separators: ../evil.txt"},
      {"a\\b.txt", "Filename must not contain path separators: a\\b.txt"},
      {"C:x.txt", "Filename must not contain path separators: C:x.txt"},
      {"..", "Invalid filename: .."},
      {".", "Invalid filename: ."},
      {std::string("a\0b", 3), "Invalid filename: " + std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto r = out::save_transcript_to_directory("x", c.filename, tmp.path().string());
    ASSERT_FALSE(r.has_value()) << c.filename;
    EXPECT_EQ(r.error(), c.error);
  }
  // No rejected name may leave anything behind, not even an empty file.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_EQ(out::save_transcript_to_directory("x", "a.txt", "").error(),
            "Failed to resolve directory: No such file or directory (os error 2)");
}

TEST_F(OutputFiles, SaveToDirectoryCreatesResolvesAndOverwrites) {
  fs::path deep = tmp.path() / "a" / "b" / "c";
  auto r = out::save_transcript_to_directory("first, longer content", "t.txt", deep.string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (fs::canonical(deep) / "t.txt").string());
  // The second text is shorter than the first, so this also shows that the file is replaced rather
  // than appended to or partly overwritten.
  r = out::save_transcript_to_directory("second", "t.txt", deep.string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_text(deep / "t.txt"), "second");

  // Through a link the reply names the resolved folder.
  fs::create_directory_symlink(deep, tmp.path() / "link");
  r = out::save_transcript_to_directory("third", "u.txt", (tmp.path() / "link" / ".").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (fs::canonical(deep) / "u.txt").string());

  // A file in the way of the directory.
  write_text(tmp.path() / "plain", "x");
  // "plain" is a regular file, so no folder can be made below it. rfind with position 0 matches
  // only at the start, which leaves the system's part of the message open.
  auto bad =
      out::save_transcript_to_directory("x", "t.txt", (tmp.path() / "plain" / "sub").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("Failed to create directory: ", 0), 0u) << bad.error();
}

TEST_F(OutputFiles, OpenDirectoryStartsTheFileManager) {
  // A stand-in xdg-open records its argument; the record appears whole (written beside it,
  // then renamed), so the wait below never reads a file the stand-in is still writing.
  TempDir bin;
  fs::path log = bin.path() / "args";
  write_text(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + log.string() +
                                          ".part' && mv '" + log.string() + ".part' '" +
                                          log.string() + "'\n");
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto cfg = out::paste_config();
  // This path does not exist, so the library folder cannot mark the machine as WSL.
  cfg.wsl_lib_path = tmp.path() / "no-wsl";
  out::set_paste_config(cfg);

  EXPECT_EQ(out::open_directory((tmp.path() / "nope").string()).error(),
            "Directory does not exist: " + (tmp.path() / "nope").string());
  // A regular file is accepted too, and its path must reach the opener unchanged.
  write_text(tmp.path() / "file.txt", "x");
  ASSERT_TRUE(out::open_directory((tmp.path() / "file.txt").string()).has_value());
  // The stand-in opener runs on its own; its log appears whole, renamed into place.
  while (!fs::exists(log)) usleep(10000);
  EXPECT_EQ(read_text(log), (tmp.path() / "file.txt").string());
  // The paste configuration outlives the test, so the default goes back for the tests that follow.
  out::set_paste_config({});
}
