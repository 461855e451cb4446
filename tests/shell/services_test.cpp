// The dialog and notification services: real GTK dialogs under Xvfb answered through their
// own buttons, and notifications to a notification server on a private session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app_config/app_config.hpp"
#include "dialog_driver.hpp"
#include "murmur_shell/shell.hpp"
#include "support/shell_tests.hpp"
#include "support/testing.hpp"
#include "test_shell.hpp"

namespace {
using namespace murmur::shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using murmurline::testing::TempDir;

// Tied to two other numbers below: the "1500 ms" in the expected error text, and the 3000 ms for
// which the bus is stopped, which must stay longer than this.
constexpr auto kNotifyTimeout = 1500ms;

// ---------------------------------------------------------------- the shell under test

// What the pages report, by the label of their window.
class Reports : public murmurline::testing::Inbox<Json> {
 public:
  // The result the page of `label` reports, however long it takes to come.
  std::optional<Json> wait(const std::string& label) {
    // Matching on the label leaves a report from another window from being taken for this one. The
    // base class must be named, since this wait hides the inherited one.
    auto m = Inbox::wait([&](const Json& m) { return m["label"] == label; });
    return m ? std::optional<Json>((*m)["result"]) : std::nullopt;
  }
};

Reports& inbox() {
  static Reports i;
  return i;
}

// The label is taken from the invocation's window, not from the page's arguments, so a report is
// filed under the window that sent it. False leaves other commands unhandled here.
bool handle(Invocation& inv) {
  if (inv.command != "report") return false;
  inbox().push(Json{{"label", inv.window}, {"result", inv.args["result"]}});
  inv.responder.resolve(nullptr);
  return true;
}

// Registered during static initialisation, as GoogleTest needs environments before the tests run;
// it takes ownership of the object. No config callback is given, just the two services and the
// report handler.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new murmur::shell::testing::TestShellEnvironment({
        .identifier = "com.brightfold.murmurline.servicestest",
        .build =
            [](Builder& b) {
              b.plugin(plugins::NotificationService{.timeout = kNotifyTimeout});
              b.plugin(plugins::Dialog{});
              b.invoke_handler(handle);
            },
    }));

// Valid only once the test environment has set the app up, so call it from tests and not from
// global initialisers.
App& the_app() { return *murmur::shell::testing::TestShellEnvironment::app(); }

// The query is appended as it stands: it must begin with '&' and its values must already be
// escaped. The failure check is an EXPECT because an ASSERT returns without a value, which does
// not compile in a function returning a Window.
Window open_page(const std::string& label, const std::string& scenario,
                 const std::string& query = "") {
  WindowConfig w;
  w.label = label;
  w.url = "index.html?scenario=" + scenario + "&label=" + label + query;
  w.width = 480;
  w.height = 360;
  auto win = the_app().create_window(w);
  EXPECT_TRUE(win) << (win ? "" : win.error());
  return *win;
}

// With no reserved characters allowed, slashes are escaped too: "/tmp/a b" becomes
// "%2Ftmp%2Fa%20b", so a path cannot break up the page's query. GLib allocates the result, hence
// the copy and g_free.
std::string uri_escape(const fs::path& p) {
  gchar* e = g_uri_escape_string(p.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// ---------------------------------------------------------------- a notification server

// Owns org.freedesktop.Notifications on the test's bus and records every Notify call; a
// silent one never answers.
class FakeNotificationServer {
 public:
  // Blocks until run has either taken the bus name or failed. A test can therefore read error() at
  // once, and with an empty error a notification sent next finds the server on the bus.
  explicit FakeNotificationServer(bool answer) : answer_(answer) {
    std::promise<std::string> started;
    auto fut = started.get_future();
    thread_ = std::thread([this, &started] { run(started); });
    error_ = fut.get();
  }
  ~FakeNotificationServer() {
    // A null loop_ means that start-up failed and run is already on its way out, so there is just
    // the join to do. Otherwise quitting the loop lets run go on to its clean-up.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  const std::string& error() const { return error_; }

  std::vector<Json> calls() {
    // A copy taken under the lock, because on_call appends to the list on the server's thread.
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // GDBus checks incoming calls against this description before on_call sees them. That is why
  // on_call can unpack the eight Notify arguments without testing their types; the signature here
  // and the format string there must change together.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' "
      "direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' "
      "direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  // Runs on the server's thread, inside the loop that run drives. The interface declares two
  // methods, so whatever is not GetServerInformation is a Notify.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    if (std::string(method) == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(ssss)", "fake", "murmurline tests", "1", "1.2"));
      return;
    }
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    gint32 expire;
    GVariant *actions, *hints;
    // "&s" lends pointers into params, which need no freeing but last only as long as params; the
    // Json below copies the text. "@as" and "@a{sv}" hand over references, which are released once
    // the actions are counted.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &expire);
    Json call{{"app", app},      {"replaces", replaces},
              {"icon", icon},    {"summary", summary},
              {"body", body},    {"actions", g_variant_n_children(actions)},
              {"expire", expire}};
    g_variant_unref(actions);
    g_variant_unref(hints);
    std::lock_guard lock(self->mu_);
    self->calls_.push_back(call);
    // The call is recorded before it is answered, so the first id is 40 + 1 = 41 and a caller that
    // has its reply can already find its call in calls(). A silent server keeps the invocation
    // instead, so the caller gets neither a result nor an error and runs into its own time-out.
    if (self->answer_)
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 40u + self->calls_.size()));
    else
      self->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(inv)));
  }

  void run(std::promise<std::string>& started) {
    // The server gets a context of its own, pushed before connecting and registering because GDBus
    // delivers calls to the context that is the thread's default at registration. Without it they
    // would go to the global default context instead of this thread's loop.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint reg = 0;
    std::string failure;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // A separate connection, not the process-wide one that g_bus_get_sync shares. It can be closed
    // at the end without cutting off other users in this process, and messages from the app really
    // cross the bus.
    if (address)
      conn = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    g_free(address);
    if (conn) {
      node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
      reg = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, this, nullptr, &err);
    }
    // The object is registered before the name is requested, so a call sent to the name as soon as
    // it is owned already finds its handler. Reply code 1 means this connection is now the primary
    // owner; another code counts as failure.
    if (reg) {
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      guint32 code = 0;
      if (r) g_variant_get(r, "(u)", &code), g_variant_unref(r);
      if (r && code != 1) failure = "the name is owned by someone else";
    }
    // Each step runs only if the one before it worked, so err holds the first failure. Its message
    // must be copied before the error is cleared.
    if (err) failure = err->message;
    g_clear_error(&err);
    // Created only on success, and before set_value lets the constructor return, so the destructor
    // reads a settled loop_: either null or the loop to quit.
    if (failure.empty()) loop_ = g_main_loop_new(ctx, FALSE);
    started.set_value(failure);
    if (loop_) g_main_loop_run(loop_);
    // The loop has ended, so on_call adds no more entries and the list can be walked without the
    // lock.
    for (auto* inv : unanswered_) g_object_unref(inv);
    if (reg) g_dbus_connection_unregister_object(conn, reg);
    if (node) g_dbus_node_info_unref(node);
    // Closing the connection makes the bus release the notification name, so the server of the
    // next test or case can own it.
    if (conn) g_dbus_connection_close_sync(conn, nullptr, nullptr), g_object_unref(conn);
    if (loop_) g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  bool answer_;
  std::string error_;
  GMainLoop* loop_ = nullptr;
  // Started in the constructor's body, when the members declared below it exist. Started from the
  // initialiser list, run could reach mu_ and calls_ before they were built.
  std::thread thread_;
  // Guards calls_, and unanswered_ while the loop runs.
  std::mutex mu_;
  std::vector<Json> calls_;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

// ---------------------------------------------------------------- notifications

TEST(ShellNotifications, NotifyReachesTheServerWithItsFieldsAndGivesItsId) {
  FakeNotificationServer server(true);
  ASSERT_EQ(server.error(), "");
  auto id = the_app().notify(
      Notification{"Transcription ready", "hello world", "audio-input-microphone"});
  ASSERT_TRUE(id) << id.error();
  // The fake server's first id is 40 + 1, so this value can only have come from its reply.
  EXPECT_EQ(*id, 41u);
  // Not UTF-8 from the caller: still a valid D-Bus string.
  ASSERT_TRUE(the_app().notify(Notification{"caf\xe9", "", ""}));
  // Both notify calls have returned, and the server records a call before answering it, so no
  // waiting is needed here.
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], Json({{"app", "Murmurline"},
                            {"replaces", 0},
                            {"icon", "audio-input-microphone"},
                            {"summary", "Transcription ready"},
                            {"body", "hello world"},
                            {"actions", 0},
                            {"expire", -1}}));
  // The lone byte 0xe9 is not valid UTF-8 and arrives as U+FFFD, the three bytes ef bf bd.
  EXPECT_EQ(calls[1]["summary"], "caf\xef\xbf\xbd");
}

// The process id of this test's own bus daemon, as the bus tells it.
std::optional<pid_t> bus_daemon_pid() {
  // Asks the bus for the process behind its own name, org.freedesktop.DBus. Failures are not told
  // apart: without a connection or a reply the result is empty, so the error text is dropped.
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  g_clear_error(&err);
  if (!conn) return std::nullopt;
  GVariant* r = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.DBus"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(conn);
  if (!r) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

TEST(ShellNotifications, AMissingOrSilentServerIsAClearErrorWithinTheTimeout) {
  constexpr const char* kNoServer =
      "Failed to show notification: no notification server is running "
      "(org.freedesktop.Notifications is not on the session bus)";
  struct Case {
    const char* name;
    // Three states: empty starts no server, false a silent one, true an answering one.
    std::optional<bool> server;  // none, or answering
    bool bus_held;               // the bus stopped for twice the time-out while the call waits
    const char* error;
  } cases[] = {
      {"no server", std::nullopt, false, kNoServer},
      // The bus's "no such name" comes after the time-out: still no server, not a silent one.
      {"no server, the bus held up", std::nullopt, true, kNoServer},
      {"silent server", false, false,
       "Failed to show notification: the notification server did not answer within 1500 ms"},
  };
  for (const auto& c : cases) {
    std::optional<FakeNotificationServer> server;
    // Tests whether a value is present, not what it is: false still starts a server, the silent
    // one. The optional lives for one pass of the loop, so its destructor frees the name before
    // the next case.
    if (c.server) {
      server.emplace(*c.server);
      ASSERT_EQ(server->error(), "") << c.name;
    }
    std::optional<pid_t> bus;
    if (c.bus_held) {
      // The pid must be fetched before the stop, since a stopped bus could not answer the
      // question.
      bus = bus_daemon_pid();
      ASSERT_TRUE(bus) << c.name;
      ASSERT_EQ(::kill(*bus, SIGSTOP), 0) << c.name;
    }
    // Sent from a worker because this thread has to wake the bus while the call is waiting; made
    // from here, the call would block with nobody left to send SIGCONT.
    auto sent = std::async(std::launch::async, [] {
      return the_app().notify(Notification{"t", "b", ""});
    });
    // 3000 ms is twice the notification time-out, so the bus replies only after 1500 ms have run
    // out. SIGCONT has to come before the result is fetched.
    if (bus) {
      // However long the call took to leave, the answer is the same: only which way it comes.
      std::this_thread::sleep_for(3000ms);
      ::kill(*bus, SIGCONT);
    }
    auto r = sent.get();  // a call that hangs is caught by the suite's per-test limit
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(ShellNotifications, PageCallsAreAnsweredAndReachTheServer) {
  FakeNotificationServer server(true);
  ASSERT_EQ(server.error(), "");
  Window w = open_page("main", "notify");
  auto r = inbox().wait("main");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["granted"], Json({{"ok", true}, {"value", true}}));
  EXPECT_EQ((*r)["permission"], Json({{"ok", true}, {"value", "granted"}}));
  EXPECT_EQ((*r)["full"], Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ((*r)["plain"], Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ((*r)["noTitle"],
            Json({{"ok", false}, {"error", "notification title must be a string"}}));
  auto calls = server.calls();
  // Three notifications were tried but two arrived: the one without a title is refused before it
  // reaches the server.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["app"], "Murmurline");
  EXPECT_EQ(calls[0]["summary"], "Transcription ready");
  EXPECT_EQ(calls[0]["body"], "hello world");
  EXPECT_EQ(calls[0]["icon"], "audio-input-microphone");
  EXPECT_EQ(calls[1]["summary"], "Model downloaded");
  EXPECT_EQ(calls[1]["body"], "");
  ASSERT_TRUE(w.destroy());
}

TEST(ShellServices, AWindowWithoutTheGrantsGetsNoDialogAndNoNotification) {
  // An answering server is running so that an empty record below shows a refusal, and not merely
  // that nobody was listening.
  FakeNotificationServer server(true);
  ASSERT_EQ(server.error(), "");
  Window w = open_page("splash", "denied");
  auto r = inbox().wait("splash");
  ASSERT_TRUE(r);
  for (auto [key, cmd] :
       {std::pair{"save", "plugin:dialog|save"}, std::pair{"message", "plugin:dialog|message"},
        std::pair{"notify", "plugin:notification|notify"},
        std::pair{"granted", "plugin:notification|is_permission_granted"}})
    EXPECT_EQ((*r)[key], Json({{"ok", false},
                               {"error", std::string("Command ") + cmd + " not allowed by ACL"}}))
        << key;
  EXPECT_TRUE(server.calls().empty());
  // GTK widgets belong to the main thread, so the search is posted there. Both kinds of dialog are
  // looked for, choosers and messages, as the window asked for each.
  EXPECT_FALSE(*run_on_main(
      [] { return dialog_driver::find_dialog(true) || dialog_driver::find_dialog(false); }));
  ASSERT_TRUE(w.destroy());
}

// ---------------------------------------------------------------- dialogs

TEST(ShellDialogs, SaveFromAWorkerGivesTheChosenPathOrNothingWhenCancelled) {
  TempDir dir;
  FileDialogOptions o;
  o.title = "Save transcript";
  o.default_path = dir / "draft.txt";
  o.filters = {{"Text files", {"txt", "json", "srt"}}, {"", {"md"}}};
  // save_file_dialog blocks until the dialog is answered, so it runs on a worker while this thread
  // plays the user. The options are captured by value, which leaves o free for reuse below.
  auto saved = std::async(std::launch::async, [o] { return the_app().save_file_dialog(o); });
  auto seen = dialog_driver::wait_for(true, true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "Save transcript");
  EXPECT_EQ(seen->action, GTK_FILE_CHOOSER_ACTION_SAVE);
  // One default path fills two fields: its parent becomes the folder shown and its last part the
  // proposed name. draft.txt does not exist, so the name alone is enough.
  EXPECT_EQ(seen->current_name, "draft.txt");
  EXPECT_EQ(seen->folder, dir.path().string());
  // A filter without a name is listed by its pattern, so {"", {"md"}} shows as "*.md".
  EXPECT_EQ(seen->filters, (std::vector<std::string>{"Text files", "*.md"}));
  EXPECT_TRUE(seen->overwrite_confirmation);
  ASSERT_TRUE(dialog_driver::save_as(dir.path().string(), "final.txt"));
  saved.wait();
  auto path = saved.get();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, std::optional<fs::path>(dir / "final.txt"));

  // A bare name is proposed as it is; cancelling answers nothing.
  o = FileDialogOptions{};
  o.default_path = "notes";
  saved = std::async(std::launch::async, [o] { return the_app().save_file_dialog(o); });
  seen = dialog_driver::wait_for(true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "Save File");
  EXPECT_EQ(seen->current_name, "notes");
  ASSERT_TRUE(dialog_driver::answer_chooser(false));
  saved.wait();
  path = saved.get();
  ASSERT_TRUE(path) << path.error();
  // Cancelling is a success that holds no path, not an error, so callers have to check both
  // layers.
  EXPECT_EQ(*path, std::nullopt);
}

TEST(ShellDialogs, OpenGivesTheSelectedFilesOrTheFolder) {
  TempDir dir;
  murmurline::testing::write_text(dir / "a.txt", "a");
  murmurline::testing::write_text(dir / "b.txt", "b");
  fs::create_directory(dir / "sub");

  FileDialogOptions o;
  o.default_path = dir.path();
  o.multiple = true;
  auto opened = std::async(std::launch::async, [o] { return the_app().open_file_dialog(o); });
  ASSERT_TRUE(dialog_driver::open_files({(dir / "a.txt").string(), (dir / "b.txt").string()}));
  opened.wait();
  auto files = opened.get();
  ASSERT_TRUE(files) << files.error();
  // Sorted because the test does not depend on the order in which the chooser returns its
  // selection.
  std::sort(files->begin(), files->end());
  EXPECT_EQ(*files, (std::vector<fs::path>{dir / "a.txt", dir / "b.txt"}));

  o = FileDialogOptions{};
  o.directory = true;
  o.default_path = dir / "sub";
  opened = std::async(std::launch::async, [o] { return the_app().open_file_dialog(o); });
  auto seen = dialog_driver::wait_for(true, true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(seen->title, "Select Folder");
  // Accepting with nothing selected picks the folder shown.
  ASSERT_TRUE(dialog_driver::answer_chooser(true));
  opened.wait();
  files = opened.get();
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<fs::path>{dir / "sub"}));
}

TEST(ShellDialogs, OnTheMainThreadTheDialogWaitsInANestedLoopWhileOtherCallsGoOn) {
  TempDir dir;
  // The dialog is opened by a call posted to the main thread; answering it needs further
  // posted calls to run while that one waits.
  auto saved = std::async(std::launch::async, [&] {
    // The worker only posts the call and waits; the dialog itself runs on the main thread. If it
    // blocked there without a nested loop, the posted calls that fill in and accept the dialog
    // would not run, and the test would hang.
    return run_on_main([&] {
      FileDialogOptions o;
      o.default_path = dir / "nested.txt";
      return the_app().save_file_dialog(o);
    });
  });
  ASSERT_TRUE(dialog_driver::save_as(dir.path().string(), "nested.txt"));
  saved.wait();
  auto r = saved.get();
  ASSERT_TRUE(r) << r.error();
  // Three layers: r says whether the posted call ran, *r whether the dialog worked, and **r holds
  // the chosen path or nothing.
  ASSERT_TRUE(*r) << r->error();
  EXPECT_EQ(**r, std::optional<fs::path>(dir / "nested.txt"));
}

TEST(ShellDialogs, PageCallsGetThePathsNullOnCancelAndClearErrors) {
  TempDir dir;
  murmurline::testing::write_text(dir / "a.txt", "a");
  murmurline::testing::write_text(dir / "b.srt", "b");
  // The page's dialogs are answered in the order they appear: save, folder, several files,
  // message. The steps below must keep that order, since an unanswered dialog holds up the page's
  // report.
  Window w = open_page("main", "dialogs", "&dir=" + uri_escape(dir.path()));

  auto save = dialog_driver::wait_for(true, true);
  ASSERT_TRUE(save);
  EXPECT_EQ(save->title, "Save the draft");
  EXPECT_EQ(save->current_name, "draft");
  EXPECT_EQ(save->folder, dir.path().string());
  EXPECT_EQ(save->filters, std::vector<std::string>{"Text files"});
  EXPECT_TRUE(save->has_parent) << "a page's dialog belongs to its window";
  ASSERT_TRUE(dialog_driver::save_as(dir.path().string(), "draft.txt"));

  auto folder = dialog_driver::wait_for(true);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  // This cancel is what the page reports as "cancelled" with a null value.
  ASSERT_TRUE(dialog_driver::answer_chooser(false));

  auto many = dialog_driver::wait_for(true);
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->multiple);
  ASSERT_TRUE(dialog_driver::open_files({(dir / "a.txt").string(), (dir / "b.srt").string()}));

  auto message = dialog_driver::wait_for(false);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->title, "Murmurline");
  EXPECT_EQ(message->message, "Saved.");
  ASSERT_TRUE(dialog_driver::dismiss_message());

  auto r = inbox().wait("main");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["save"], Json({{"ok", true}, {"value", (dir / "draft.txt").string()}}));
  EXPECT_EQ((*r)["cancelled"], Json({{"ok", true}, {"value", nullptr}}));
  // Checked first because get on a value that is not an array throws, which would hide what the
  // page reported.
  ASSERT_TRUE((*r)["many"]["value"].is_array()) << (*r)["many"].dump();
  auto paths = (*r)["many"]["value"].get<std::vector<std::string>>();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(dir / "a.txt").string(), (dir / "b.srt").string()}));
  EXPECT_EQ((*r)["message"], Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ((*r)["badOptions"],
            Json({{"ok", false},
                  {"error", "dialog option filters must be a list of {name, extensions}"}}));
  EXPECT_EQ((*r)["badKind"],
            Json({{"ok", false}, {"error", "dialog kind must be info, warning or error"}}));
  ASSERT_TRUE(w.destroy());
}

TEST(ShellDialogs, AWindowThatClosesTakesItsOpenDialogAlong) {
  TempDir dir;
  Window w = open_page("main", "dialogs", "&dir=" + uri_escape(dir.path()));
  // The dialog must be up before the window goes, otherwise the loop below could end at once
  // without having tested anything.
  ASSERT_TRUE(dialog_driver::wait_for(true));
  ASSERT_TRUE(w.destroy());
  // However late GTK gets to it: a dialog that stays hangs here, and the test's time-out says so.
  while (*run_on_main([] { return dialog_driver::find_dialog(true) != nullptr; }))
    std::this_thread::sleep_for(20ms);
}

}  // namespace

// Each test process gets a session bus of its own, without service activation: the tests own
// the notification server's name, and "no server" must not start a real one. GSettings stays
// in memory (the file chooser stores its state there).
int main(int argc, char** argv) {
  // The program runs twice. The first run writes a bus configuration and replaces itself with
  // dbus-run-session, which starts the same program again on the new bus. Listing the tests needs
  // no bus and skips this.
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
  // The variable carries the configuration's path to the second run and also marks it; without
  // that mark the program would start itself again without end.
  if (!listing && !std::getenv("MURMUR_SHELL_TEST_BUS")) {
    fs::path conf =
        fs::temp_directory_path() / ("murmur-shell-bus-" + std::to_string(::getpid()) + ".conf");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // That matters because exec would discard text still in its buffer.
    std::ofstream(conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    ::setenv("MURMUR_SHELL_TEST_BUS", conf.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    std::string conf_arg = "--config-file=" + conf.string();
    // The real path of the running program, since argv[0] may be relative or just a name found
    // through PATH.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The array stores bare pointers, so conf_arg and self must live until the exec. "--" ends the
    // options of dbus-run-session, so test flags such as --gtest_filter go to the program and not
    // to it.
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), conf_arg.data(),
                            const_cast<char*>("--"), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    // Reached only when the exec failed, for instance because dbus-run-session is not installed; a
    // successful one does not return.
    std::perror("dbus-run-session");
    return 1;
  }
  // In the second run the bus is already up and has read its configuration, so the file can go
  // before the tests start.
  if (const char* conf = std::getenv("MURMUR_SHELL_TEST_BUS")) ::unlink(conf);
  murmurline::testing::run_shell_tests(argc, argv,
                                       murmur::shell::testing::TestShellEnvironment::app());
}
