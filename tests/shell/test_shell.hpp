// The window tests' application: the shell built from the application's own policy and grants
// over the test page, its loop on a GUI thread of its own for the whole test run.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app_config/app_config.hpp"
#include "murmur_shell/shell.hpp"

murmur::shell::EmbeddedTable shell_test_page_table();

namespace murmur::shell::testing {

struct TestShell {
  std::string identifier;                     // each test binary its own
  std::function<void(Config&)> config = {};   // further settings
  std::function<void(Builder&)> build = {};   // plug-ins and the invoke handler
  std::function<void(App&)> before_run = {};  // native listeners
};

// A global test environment that starts the shell once and keeps it for the run.
class TestShellEnvironment : public ::testing::Environment {
 public:
  explicit TestShellEnvironment(TestShell spec) : spec_(std::move(spec)) {}
  static std::optional<App>& app() {
    static std::optional<App> a;
    return a;
  }
  void SetUp() override {
    std::promise<std::expected<App, std::string>> ready;
    auto fut = ready.get_future();
    gui_ = std::thread([&ready, this] {
      Config cfg;
      cfg.product_name = "Murmurline";
      cfg.version = "0.9.2";
      cfg.identifier = spec_.identifier;
      cfg.assets = std::make_shared<Assets>(shell_test_page_table());
      cfg.csp = murmurline::app_config::content_security_policy();
      cfg.grants = murmurline::app_config::capability_grants();
      if (spec_.config) spec_.config(cfg);
      Builder b;
      if (spec_.build) spec_.build(b);
      auto built = b.build(std::move(cfg));
      if (!built) {
        ready.set_value(std::unexpected(built.error()));
        return;
      }
      App app = *built;
      if (spec_.before_run) spec_.before_run(app);
      // No window yet: the loop stays alive until the runner ends the process.
      app.run([&ready, app](App&, const RunEvent& ev) mutable {
        if (ev.kind == RunEvent::Ready) ready.set_value(app);
      });
    });
    auto r = fut.get();  // once the shell's loop runs, however long its start takes
    ASSERT_TRUE(r) << r.error();
    app() = *r;
  }
  // The GUI thread keeps its loop until the runner ends the process: stopping it earlier
  // leaves WebKit's threads waiting on a loop that no longer runs.
  void TearDown() override { gui_.detach(); }

 private:
  TestShell spec_;
  std::thread gui_;
};

}  // namespace murmur::shell::testing
