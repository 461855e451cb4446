/*
 * Runs the X11 paste from end to end: a real GTK entry has the focus, the test puts text on the
 * clipboard, and the paste runs on a second thread while the main thread serves GTK events until
 * the text arrives. The fixture opens and focuses the window first, and skips the test when there
 * is no display.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/output.hpp"
#include "core/process.hpp"

// X11 headers last: their macros (None, Bool) clash with GoogleTest.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace out = murmurline::commands::output;

// ---- X11 road under Xvfb: a real GTK entry receives the clipboard text ----------------

namespace {

class PasteTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display";
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    pump_until([&] { return gtk_widget_get_mapped(window); });
    // No window manager under Xvfb: give our window the X input focus ourselves.
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XSetInputFocus(dpy, GDK_WINDOW_XID(gtk_widget_get_window(window)), RevertToParent, CurrentTime);
    gtk_widget_grab_focus(entry);
    pump_until(
        [&] { return gtk_widget_has_focus(entry) && gtk_window_is_active(GTK_WINDOW(window)); });
    out::PasteConfig cfg;
    cfg.wsl_lib_path = "/nonexistent/wsl/lib";
    cfg.pre_paste_wait = std::chrono::milliseconds(1);
    out::set_paste_config(cfg);
  }
  void TearDown() override {
    out::set_paste_config({});
    // window is still null when SetUp skipped, since TearDown runs in that case too.
    if (window) gtk_widget_destroy(window);
    // The condition is never true, so this simply handles events for about 50 ms and lets the
    // destroyed window disappear.
    pump_until([] { return false; }, 50);
  }
  // Counts rounds of 5 ms, so the default limit is 3000 / 5 = 600 rounds; time spent handling
  // events comes on top.
  template <class F>
  bool pump_until(F done, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      if (done()) return true;
      g_usleep(5000);
    }
    return done();
  }
  // This process owns the clipboard, so its event loop must answer the request for the text.
  // Pasting on the main thread would block that loop, hence the second thread.
  std::string paste(const std::string& clip) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), clip.c_str(), -1);
    std::atomic<bool> finished{false};
    out::Reply reply;
    std::thread t([&] {
      reply = out::simulate_paste();
      finished = true;
    });
    // Waits for both, because the paste can return before the entry has received the text.
    pump_until([&] { return finished.load() && gtk_entry_get_text(GTK_ENTRY(entry)) == clip; });
    t.join();
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return gtk_entry_get_text(GTK_ENTRY(entry));
  }
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
};

// Returns void because ASSERT_TRUE needs it; a failure ends only this helper, not the calling
// test.
void xdotool(const std::string& what, const std::string& key) {
  murmurline::core::process::SpawnOptions o;
  o.argv = {"xdotool", what, key};
  auto r = murmurline::core::process::run(o);
  ASSERT_TRUE(r && r->status == 0);
}

}  // namespace

TEST_F(PasteTarget, PastesClipboardIntoFocusedEntry) {
  EXPECT_EQ(paste("dictated text"), "dictated text");
}

TEST_F(PasteTarget, PastesWhileShiftIsStillHeld) {
  xdotool("keydown", "shift");
  std::string got = paste("with shift held");
  // Released before the check, so the key does not stay down for later tests.
  xdotool("keyup", "shift");
  EXPECT_EQ(got, "with shift held");
}
