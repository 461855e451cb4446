// The output commands' dialogs through the shell: save_transcript_dialog and pick_directory
// open a real GTK dialog under Xvfb, answered through its own buttons.
#include "app/dialog_service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../shell/dialog_driver.hpp"
#include "app_config/app_config.hpp"
#include "commands/output.hpp"
#include "support/testing.hpp"

namespace {
using namespace std::chrono_literals;
namespace out = murmurline::commands::output;
namespace shell = murmur::shell;
using murmurline::testing::TempDir;

// Runs one real shell application on its own thread for the whole program, since the dialogs need
// a running GUI loop while the tests block on GoogleTest's thread.
class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Carries either the running application or the reason it could not be built. It is a local
    // that the GUI thread uses by reference, which is why SetUp waits on the future before it
    // returns.
    std::promise<std::expected<shell::App, std::string>> ready;
    auto fut = ready.get_future();
    gui_ = std::thread([&ready] {
      shell::Config cfg;
      cfg.product_name = "Murmurline";
      cfg.identifier = "com.brightfold.murmurline.dialogtest";
      cfg.assets = murmurline::app_config::embedded_assets();
      shell::Builder b;
      b.plugin(shell::plugins::Dialog{});
      auto built = b.build(std::move(cfg));
      // The failure is passed on through the same promise, as otherwise SetUp would wait for a
      // Ready event that cannot come.
      if (!built) return ready.set_value(std::unexpected(built.error()));
      shell::App app = *built;
      // This call holds the GUI thread in the loop. The callback has its own copy of `app` to hand
      // over and touches the promise only on Ready, because the promise is gone once SetUp has
      // returned.
      app.run([&ready, app](shell::App&, const shell::RunEvent& ev) mutable {
        if (ev.kind == shell::RunEvent::Ready) ready.set_value(app);
      });
    });
    auto app = fut.get();  // once the loop runs, however long its start takes
    // A fatal failure here keeps GoogleTest from running the tests, which could not open a dialog.
    ASSERT_TRUE(app) << app.error();
    murmurline::app::install_dialog_service(*app);
  }
  // Nothing asks the loop to stop, so joining would hang, and destroying a thread that is still
  // joinable would end the program.
  void TearDown() override { gui_.detach(); }

 private:
  std::thread gui_;
};
// Registered during static initialisation, before main calls RUN_ALL_TESTS. GoogleTest owns the
// object from then on.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

TEST(AppDialogs, SaveTranscriptDialogProposesTheNameAndWritesTheChosenFile) {
  TempDir dir;
  // The leading blanks matter: the content is still recognised as JSON, so the proposed name ends
  // in .json, and the blanks must reach the file unchanged.
  const std::string content = "  \n{\"text\": \"hello\"}";
  // The command blocks until its dialog is answered, so it runs on another thread while this one
  // plays the user.
  auto reply = std::async(std::launch::async,
                          [&] { return out::save_transcript_dialog(content, "transcript"); });
  auto seen = dialog_driver::wait_for(true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->action, GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_EQ(seen->current_name, "transcript.json");
  EXPECT_EQ(seen->filters, std::vector<std::string>{"Text files"});
  ASSERT_TRUE(dialog_driver::save_as(dir.path().string(), "kept.json"));
  reply.wait();
  auto r = reply.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (dir / "kept.json").string());
  EXPECT_EQ(murmurline::testing::read_text(dir / "kept.json"), content);

  // Cancelled: null, nothing written.
  reply =
      std::async(std::launch::async, [&] { return out::save_transcript_dialog("plain", "notes"); });
  seen = dialog_driver::wait_for(true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->current_name, "notes.txt");
  ASSERT_TRUE(dialog_driver::answer_chooser(false));
  reply.wait();
  r = reply.get();
  ASSERT_TRUE(r) << r.error();
  // Cancelling is a success holding null, not an error.
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(std::filesystem::exists(dir / "notes.txt"));
}

TEST(AppDialogs, PickDirectoryGivesTheChosenFolderOrNull) {
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  auto reply = std::async(std::launch::async, [] { return out::pick_directory(); });
  auto seen = dialog_driver::wait_for(true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  std::string folder = (dir / "out").string();
  // The first callback asks the chooser for the folder, and the second tells whether the chooser
  // shows it yet. GTK changes folders asynchronously, so accepting at once could return the old
  // one.
  ASSERT_TRUE(dialog_driver::answer_chooser(
      true, [&](GtkFileChooser* c) { gtk_file_chooser_set_current_folder(c, folder.c_str()); },
      [&](GtkFileChooser* c) {
        // GTK returns a newly allocated string or null; g_free accepts both.
        gchar* current = gtk_file_chooser_get_current_folder(c);
        bool shown = current && folder == current;
        g_free(current);
        return shown;
      }));
  reply.wait();
  auto r = reply.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, folder);

  reply = std::async(std::launch::async, [] { return out::pick_directory(); });
  ASSERT_TRUE(dialog_driver::answer_chooser(false));
  reply.wait();
  r = reply.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
}

}  // namespace

// WebKit and GTK threads may still wait on the GUI thread's loop: end without exit handlers.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // _Exit need not flush the stdio buffers, so the end of the test report could be lost without
  // this.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
