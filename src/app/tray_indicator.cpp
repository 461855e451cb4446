/*
 * Keeps the tray icon, its tooltip and a menu text in step with the recording status. A call to
 * set stores the request under the mutex and hands apply_latest to the main runner; apply_latest
 * copies the newest request and drives the surface. install_tray_indicator wires this up: it
 * prepares the icons, gives the indicator to the app, routes status changes to it and requests
 * Idle.
 */
#include "app/tray_indicator.hpp"

#include "app/status_icons.hpp"
#include "core/log.hpp"

namespace murmurline::app {
namespace {
constexpr const char* kTarget = "murmurline_lib::tray_status";
using tray_status::TrayStatus;
}  // namespace

StatusTexts status_texts(TrayStatus status) {
  switch (status) {
    case TrayStatus::Recording:
      return {"Murmurline (Recording)", "Stop Recording"};
    case TrayStatus::Transcribing:
      return {"Murmurline (Transcribing)", "Stop Recording"};
    case TrayStatus::Idle:
      break;
  }
  return {"Murmurline (Idle)", "Start Recording"};
}

TrayIndicator::TrayIndicator(std::unique_ptr<TraySurface> surface,
                             std::array<murmur::shell::Image, 3> icons, MainRunner run_on_main)
    : surface_(std::move(surface)),
      icons_(std::move(icons)),
      run_on_main_(std::move(run_on_main)) {}

std::optional<TrayStatus> TrayIndicator::last_status() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void TrayIndicator::set(TrayStatus status) {
  {
    std::lock_guard lock(mutex_);
    if (requested_ == status) return;
    requested_ = status;
  }
  // The lock is already released here: on the main thread the runner calls apply_latest at once,
  // and that locks the same non-recursive mutex.
  if (auto ran = run_on_main_([this] { apply_latest(); }); !ran) {
    core::log::warn(kTarget, "tray set_icon failed: {}", ran.error());
    core::log::warn(kTarget, "tray set_tooltip failed: {}", ran.error());
    core::log::warn(kTarget, "tray menu set_text failed: {}", ran.error());
  }
}

void TrayIndicator::apply_latest() {
  TrayStatus status;
  {
    std::lock_guard lock(mutex_);
    // If Recording and then Idle are queued before the main thread gets to them, the first pass
    // shows Idle and the second finds nothing left to do.
    if (!requested_ || requested_ == shown_) return;
    status = *requested_;
  }
  shown_ = status;
  const auto texts = status_texts(status);
  // The status value is the index, so the order of the icon array must follow the enum's values,
  // which must stay within 0 to 2.
  if (auto r = surface_->set_icon(icons_[static_cast<std::size_t>(status)]); !r)
    core::log::warn(kTarget, "tray set_icon failed: {}", r.error());
  if (auto r = surface_->set_tooltip(texts.tooltip); !r)
    core::log::warn(kTarget, "tray set_tooltip failed: {}", r.error());
  if (auto r = surface_->set_menu_text(texts.toggle); !r)
    core::log::warn(kTarget, "tray menu set_text failed: {}", r.error());
}

MainRunner shell_main_runner() {
  return [](std::function<void()> fn) -> std::expected<void, std::string> {
    if (!murmur::shell::run_or_post_to_main(std::move(fn)))
      return std::unexpected(std::string("main loop is not running"));
    return {};
  };
}

std::expected<void, std::string> install_tray_indicator(murmur::shell::App& app,
                                                        std::unique_ptr<TraySurface> surface) {
  auto icons = prepare_status_icons(base_icon_png());
  if (!icons) return std::unexpected(icons.error());
  auto indicator =
      std::make_shared<TrayIndicator>(std::move(surface), std::move(*icons), shell_main_runner());
  app.manage(indicator);
  // Fetched back from the app because a second indicator is dropped by manage; the backend must
  // drive the one that was kept.
  auto registered = app.state<TrayIndicator>();
  tray_status::install_backend([registered](TrayStatus s) { registered->set(s); });
  registered->set(TrayStatus::Idle);
  return {};
}

}  // namespace murmurline::app
