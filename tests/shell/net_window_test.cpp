// The http and updater services end to end: a real window's page uses the pages' own fetch()
// and updater wrappers over the real bridge, against real servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <future>
#include <thread>

#include "app_config/app_config.hpp"
#include "minisign_key.hpp"
#include "murmur_shell/shell.hpp"
#include "net_server.hpp"
#include "support/testing.hpp"
#include "test_shell.hpp"

namespace {
using namespace murmur::shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nettest::Req;
using nettest::Resp;

// The body signed for the update reply and served at /pkg. 700,000 filler bytes plus the 11 of
// "new program" make 700,011, the figure that contentLength and progressTotal must both equal.
const std::string kPackage = std::string(700000, 'p') + "new program";

// State shared by the servers, the command handler and the test. Members are built in order and
// destroyed in reverse: tls needs dir, https needs tls, and the servers come last so that route
// does not run on fields not yet built or already gone. The servers' lambdas capture this, so a
// World must stay where it was built.
struct World {
  murmurline::testing::TempDir dir;
  nettest::Tls tls = nettest::make_certificate(dir.path());
  nettest::SigningKey key;
  fs::path target = dir / "Murmurline.AppImage";
  std::mutex mu;
  std::optional<Json> report;
  std::condition_variable cv;

  Resp route(const Req& r) {
    auto path = r.target.substr(0, r.target.find('?'));
    if (path == "/echo")
      return Resp{201,
                  "Created",
                  {{"X-Method", r.method}, {"X-Got-X-Page", r.header("x-page").value_or("")}},
                  r.body};
    if (path == "/big") return Resp{200, "OK", {}, std::string(2 << 20, 'b')};
    if (path == "/empty") return Resp{204, "No Content", {}, ""};
    if (path == "/slow") return Resp{200, "OK", {}, "late", 10s};
    // A prefix match, so the target, architecture and version in the path are not checked here.
    // The platform key comes from uname, for instance linux-x86_64, so the reply names the machine
    // the test runs on.
    if (path.starts_with("/update/"))
      return Resp{
          200,
          "OK",
          {},
          Json{{"version", "1.2.0"},
               {"notes", "Faster."},
               {"pub_date", "2026-02-01T00:00:00Z"},
               {"platforms",
                {{"linux-" + updater_arch(),
                  {{"url", https.origin() + "/pkg"}, {"signature", key.signature_of(kPackage)}}}}}}
              .dump()};
    if (path == "/pkg") return Resp{200, "OK", {}, kPackage};
    return Resp{404, "Not Found", {}, ""};
  }
  static std::string updater_arch();

  nettest::Server http{[this](const Req& r) { return route(r); }};
  nettest::Server outside{[this](const Req& r) { return route(r); }};
  nettest::Server https{[this](const Req& r) { return route(r); }, tls};
};

std::string World::updater_arch() {
  struct utsname u {};
  // u starts zeroed, so a failing uname gives an empty string.
  uname(&u);
  return u.machine;
}

World& world() {
  static World w;
  return w;
}

// Registered while globals are initialised, because GoogleTest needs its environments before
// RUN_ALL_TESTS; it also owns and deletes the object.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new murmur::shell::testing::TestShellEnvironment({
        .identifier = "com.brightfold.murmurline.nettest",
        .config =
            [](Config& cfg) {
              // The page's log lines go to the test's output; the program the updater replaces
              // exists.
              set_log_sink([](LogLevel, std::string_view target, std::string_view m) {
                std::fprintf(stderr, "[%.*s] %.*s\n", int(target.size()), target.data(),
                             int(m.size()), m.data());
              });
              World& w = world();
              murmurline::testing::write_text(w.target, "old program");
              cfg.updater.endpoints = {w.https.origin() +
                                       "/update/{{target}}-{{arch}}/{{current_version}}"};
              cfg.updater.pubkey = w.key.public_key_setting();
              cfg.updater.install_path = w.target;
              cfg.updater.test_ca_file = w.tls.cert;
            },
        .build =
            [](Builder& b) {
              b.plugin(plugins::Updater{});
              b.plugin(plugins::Http{});
              // Keeps just the latest report and returns false for other commands. The lock's
              // scope ends before notify_all, so the woken test thread need not wait for the
              // mutex.
              b.invoke_handler([](Invocation& inv) {
                if (inv.command != "report") return false;
                World& w = world();
                {
                  std::lock_guard lock(w.mu);
                  w.report = inv.args["result"];
                }
                w.cv.notify_all();
                inv.responder.resolve(nullptr);
                return true;
              });
            },
    }));

TEST(ShellNetPage, FetchAndUpdaterThroughThePageWrappers) {
  World& w = world();
  WindowConfig wc;
  wc.label = "main";
  // Encoded: a page address with "://" in it would be taken for a full URL.
  auto encode = [](std::string s) {
    std::string out;
    for (char c : s)
      out += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  };
  wc.url = "index.html?scenario=net&label=main&origin=" + encode(w.http.origin()) +
           "&outside=" + encode(w.outside.origin("127.0.0.1"));
  wc.width = 480;
  wc.height = 360;
  auto win = murmur::shell::testing::TestShellEnvironment::app()->create_window(wc);
  ASSERT_TRUE(win) << win.error();
  Json r;
  {
    std::unique_lock lock(w.mu);
    // The predicate covers a report that came before the wait began, as well as spurious wake-ups.
    // The wait releases mu meanwhile, so the handler can store the report.
    w.cv.wait(lock, [&] { return w.report.has_value(); });  // however long the page takes
    r = *w.report;
  }
  EXPECT_EQ(r["fetch"], Json({{"status", 201},
                              {"statusText", "Created"},
                              {"url", w.http.origin() + "/echo"},
                              {"method", "POST"},
                              {"page", "1"},
                              {"text", "hello"}}));
  EXPECT_EQ(r["bigLength"], 2 << 20);
  EXPECT_EQ(r["nullBody"], true);
  EXPECT_EQ(r["refused"], Json({{"ok", false},
                                {"error", "url not allowed on the configured scope: " +
                                              w.outside.origin("127.0.0.1") + "/echo"}}));
  // The refusal must come before any network traffic. The outside server has the same /echo route,
  // so the error text alone would not show that nothing was sent.
  EXPECT_EQ(w.outside.connections(), 0);
  EXPECT_EQ(r["aborted"], Json({{"ok", false}, {"error", "Request cancelled"}}));
  EXPECT_EQ(r["update"], Json({{"version", "1.2.0"},
                               {"currentVersion", "0.9.2"},
                               {"date", "2026-02-01T00:00:00Z"},
                               {"body", "Faster."}}));
  EXPECT_EQ(r["install"], Json({{"ok", true}})) << "downloadAndInstall resolves once installed";
  EXPECT_EQ(r["events"], Json({"Started", "Progress", "Finished"}));
  EXPECT_EQ(r["contentLength"], kPackage.size());
  EXPECT_EQ(r["progressTotal"], kPackage.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing strings of up to 700 kB.
  EXPECT_TRUE(murmurline::testing::read_text(w.target) == kPackage);
  ASSERT_TRUE(win->destroy());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // A failed ASSERT returns before the test's own destroy, so windows may still be open here.
  if (auto& app = murmur::shell::testing::TestShellEnvironment::app())
    for (auto& w : app->windows()) (void)w.destroy();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no static destructors and flushes no streams, hence the two flushes above; the test
  // result still becomes the exit code.
  std::_Exit(rc);
}
