// A small program on the shell library for the WebDriver tests: window `main` shows the
// test page from the asset scheme; WebKitWebDriver starts it with "--automation" (honoured
// only with MURMURLINE_ALLOW_AUTOMATION=1, as in the application).
//   --page=<url>   the page of `main` (default "index.html?scenario=idle")
// Commands: echo (args back), noop (null), ready (null, then the event "to-all" to every
// page), ordered (a reply whose members are not in sorted order, as ordered JSON),
// ordered_raw (the same as JSON text), bad_raw (JSON text that is not JSON).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app_config/app_config.hpp"
#include "murmur_shell/shell.hpp"

murmur::shell::EmbeddedTable shell_test_page_table();

namespace {
using namespace murmur::shell;

constexpr const char* kOrderedText = R"({"zeta":1,"alpha":{"y":true,"b":[3,2,1]},"mid":"m"})";

bool handle(Invocation& inv) {
  const std::string& c = inv.command;
  if (c == "echo") {
    inv.responder.resolve(inv.args);
  } else if (c == "noop") {
    inv.responder.resolve(nullptr);
  } else if (c == "ready") {
    inv.responder.resolve(nullptr);
    (void)inv.app.emit("to-all", Json{{"hello", "from native"}});
  } else if (c == "ordered") {
    inv.responder.resolve_ordered(nlohmann::ordered_json::parse(kOrderedText));
  } else if (c == "ordered_raw") {
    inv.responder.resolve_raw(kOrderedText);
  } else if (c == "bad_raw") {
    inv.responder.resolve_raw(R"({"a":1}, {"b":2})");
  } else {
    return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string page = "index.html?scenario=idle";
  for (const auto& a : args)
    if (a.starts_with("--page=")) page = a.substr(7);

  Config cfg;
  cfg.product_name = "Murmurline";
  cfg.version = "0.9.2";
  cfg.identifier = "com.brightfold.murmurline.webdriverhost";
  cfg.assets = std::make_shared<Assets>(shell_test_page_table());
  cfg.csp = murmurline::app_config::content_security_policy();
  cfg.grants = murmurline::app_config::capability_grants();
  cfg.automation = automation_requested(args, "MURMURLINE_ALLOW_AUTOMATION");
  WindowConfig main_window;
  main_window.label = "main";
  main_window.url = page;
  main_window.title = "Murmurline shell host";
  main_window.width = 640;
  main_window.height = 480;
  main_window.background = {9, 9, 11, 255};
  cfg.windows.push_back(main_window);

  Builder b;
  b.invoke_handler(handle);
  b.setup([](App& app) -> std::expected<void, std::string> {
    // Closing `main` (by the user, or WebDriver's session end) ends the program.
    if (auto w = app.window("main")) {
      w->on_window_event([app](const WindowEvent& ev) {
        if (ev.kind == WindowEventKind::Destroyed) app.exit(0);
      });
    }
    return {};
  });
  auto built = b.build(std::move(cfg));
  if (!built) {
    std::fprintf(stderr, "shell host: %s\n", built.error().c_str());
    return 1;
  }
  int code = built->run();
  std::fflush(nullptr);
  // WebKit's threads may still wait for the loop: leave without static destructors.
  _exit(code);
}
