// Single instance with two real processes: this test runs the first instance; the later
// launch is this same program started again with --forward.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "murmur_shell/shell.hpp"

// Stays outside the unnamed namespace to keep external linkage, so the linker can resolve it.
murmur::shell::EmbeddedTable shell_test_page_table();

namespace {
using namespace murmur::shell;
using namespace std::chrono_literals;

// Per process: ctest runs each case as its own first instance, side by side.
const std::string kId = "com.brightfold.murmurline.instancetest" + std::to_string(::getpid());

// Filled by callbacks in the application and read by the test thread, so both vectors are touched
// only while mu is held.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> links;
  std::vector<std::vector<std::string>> launches;
};
Seen& seen() {
  static Seen s;
  return s;
}

// Empty until SetUp has succeeded, which is why main tests it before it destroys windows.
std::optional<App>& the_app() {
  static std::optional<App> a;
  return a;
}

class InstanceEnvironment : public ::testing::Environment {
 public:
  // Builds and runs the application on its own thread, then blocks until the promise is fulfilled.
  // The thread may capture the promise by reference because SetUp does not return before the value
  // has arrived.
  void SetUp() override {
    std::promise<std::expected<App, std::string>> ready;
    auto fut = ready.get_future();
    std::thread([&ready] {
      Config cfg;
      cfg.product_name = "Murmurline";
      cfg.version = "0.9.2";
      cfg.identifier = kId;
      cfg.assets = std::make_shared<Assets>(shell_test_page_table());
      cfg.deep_link_schemes = {"murmurline"};
      cfg.windows = {
          WindowConfig{.label = "main", .url = "data:text/html,<p>main</p>", .visible = false}};
      Builder b;
      b.plugin(plugins::SingleInstance{[](App&, std::vector<std::string> argv, std::string cwd) {
        std::lock_guard lock(seen().mu);
        argv.push_back("cwd=" + cwd);
        seen().launches.push_back(std::move(argv));
      }});
      b.plugin(plugins::DeepLink{});
      auto built = b.build(std::move(cfg));
      // A failed build must also fulfil the promise, or the wait below would never end.
      if (!built) return ready.set_value(std::unexpected(built.error()));
      App app = *built;
      app.listen("deep-link://new-url", [](const Json& urls) {
        std::lock_guard lock(seen().mu);
        seen().links.push_back(urls);
        seen().cv.notify_all();
      });
      app.run([&ready, app](App&, const RunEvent& ev) mutable {
        if (ev.kind == RunEvent::Ready) ready.set_value(app);
      });
    }).detach();
    auto r = fut.get();  // once the loop runs, however long its start takes
    ASSERT_TRUE(r) << r.error();
    the_app() = *r;
  }
};
// Registered during static initialisation, so it is in place before main runs the tests.
// GoogleTest takes ownership of the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new InstanceEnvironment);

// Starts the later launch and waits for it; its exit status.
int launch_again(const std::string& identifier, std::vector<std::string> args) {
  // The identifier travels as an argument because kId contains the process id: the child's own kId
  // would differ and find no running instance.
  std::vector<std::string> argv{"/proc/self/exe", "--forward", identifier};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer into the strings of argv, which must not change from here until the spawn
  // returns.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int status = -1;
  GError* err = nullptr;
  if (!g_spawn_sync("/tmp", cargv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                    nullptr, &status, &err)) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return -1;
  }
  // A child killed by a signal gives -1, so it cannot pass for exit status 0 or 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ALaterLaunchShowsMainAndHandsOverItsLinkBeforeItExits) {
  auto main = the_app()->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->is_visible(), false);

  ASSERT_EQ(launch_again(kId, {}), 0);
  EXPECT_EQ(main->is_visible(), true);
  {
    // The lock must be released before the next launch. The plugin callback takes the same mutex
    // while the child waits for its answer, so holding it across launch_again would block both
    // sides.
    std::lock_guard lock(seen().mu);
    ASSERT_EQ(seen().launches.size(), 1u);
    EXPECT_EQ(seen().launches[0].back(), "cwd=/tmp");
    EXPECT_TRUE(seen().links.empty()) << "no link, no event";
  }

  ASSERT_EQ(launch_again(kId, {"murmurline://auth?code=1"}), 0);
  // The running instance answered only after it delivered the link: it is there already.
  std::lock_guard lock(seen().mu);
  ASSERT_EQ(seen().links.size(), 1u);
  EXPECT_EQ(seen().links[0], Json::array({"murmurline://auth?code=1"}));
}

TEST(SingleInstance, NothingAnswersForAnotherIdentifierOrABadOne) {
  EXPECT_EQ(launch_again("com.brightfold.murmurline.nobody", {}), 3);
  EXPECT_EQ(launch_again("../../etc", {}), 3);
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before GoogleTest starts, so the child only forwards and never runs SetUp. With
  // "--forward", an identifier and one link, args becomes the program name and the link.
  if (argc >= 3 && std::string(argv[1]) == "--forward") {
    std::vector<std::string> args{argv[0]};
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
    char cwd[4096];
    bool ok = murmur::shell::forward_to_running_instance(argv[2], args,
                                                         getcwd(cwd, sizeof cwd) ? cwd : "");
    std::_Exit(ok ? 0 : 3);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (auto& app = the_app())
    for (auto& w : app->windows()) (void)w.destroy();
  // _Exit neither flushes stdio nor runs static destructors, so the output is flushed by hand. The
  // detached application thread may still be running at this point.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
