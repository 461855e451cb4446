// The sign-in callback's view of the desktop shell.
#include "auth/deep_link.hpp"
#include "core/log.hpp"
#include "murmur_shell/shell.hpp"

namespace murmurline::auth {
namespace log = core::log;
using nlohmann::json;

// Makes its own App copy, so this object holds no reference to the caller's `app`.
ShellAuthWindows::ShellAuthWindows(const murmur::shell::App& app)
    : app_(std::make_shared<murmur::shell::App>(app)) {}

bool ShellAuthWindows::has_window(std::string_view label) const {
  return app_->window(label).has_value();
}

void ShellAuthWindows::destroy_window(std::string_view label) const {
  if (auto w = app_->window(label)) (void)w->destroy();
}

std::expected<void, std::string> ShellAuthWindows::emit_to_window(std::string_view label,
                                                                  std::string_view event,
                                                                  const json& payload) const {
  // Looked up again although the callback asks has_window first: the window can close in between,
  // and that has to end as an error text.
  auto w = app_->window(label);
  if (!w) return std::unexpected("window " + std::string(label) + " is closed");
  return w->emit(event, payload);
}

std::expected<void, std::string> ShellAuthWindows::emit(std::string_view event,
                                                        const json& payload) const {
  return app_->emit(event, payload);
}

// Captures the window's handle and not its label, so a later window with the same label is left
// alone. With no such window the result is an empty function, which the caller has to test before
// calling.
std::function<void()> ShellAuthWindows::window_destroyer(std::string_view label) const {
  auto w = app_->window(label);
  if (!w) return {};
  return [w = *w] { (void)w.destroy(); };
}

void init_deep_links(murmur::shell::App& app) {
  log::info(kDeepLinkTarget, "Initializing deep link handler for murmurline:// protocol");
  // The listener shares ownership of the adapter, which therefore outlives this function.
  auto windows = std::make_shared<ShellAuthWindows>(app);
  app.listen("deep-link://new-url",
             [windows](const json& payload) { on_deep_link_urls(*windows, payload); });
  log::info(kDeepLinkTarget, "Deep link handler initialized successfully");
}

}  // namespace murmurline::auth
