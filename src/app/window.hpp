#pragma once
// Window `main`, the splash and the handlers of the tray, the second launch and F5.
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "murmur_shell/shell.hpp"

namespace murmurline::app {

// Command: places `main` over the splash's centre (else centres it), raises and focuses it,
// nudges GTK to re-layout, then closes the splash. Main thread. Always null.
std::expected<nlohmann::ordered_json, std::string> show_main_window(const murmur::shell::App& app);

// (sx, sy, sw, sh) of the splash and (mw, mh) of main -> main's top-left.
murmur::shell::Position centre_over(murmur::shell::Position splash_pos,
                                    murmur::shell::Size splash_size, murmur::shell::Size main_size);

void on_second_instance(murmur::shell::App& app, std::vector<std::string> argv, std::string cwd);
void on_global_shortcut(murmur::shell::App& app, const murmur::shell::Shortcut& shortcut,
                        murmur::shell::ShortcutState state);
void on_window_close_requested(const murmur::shell::WindowEvent& event);
void on_tray_menu_event(murmur::shell::App& app, const std::string& id);
void on_tray_icon_click(murmur::shell::App& app, const murmur::shell::TrayIconEvent& event);

// The splash page (861 bytes of HTML) and its data URL.
const std::string& splash_page();
std::string splash_data_url();
void create_splash_window(murmur::shell::App& app);

// Starts the detached watchdog: after `delay` shows a still-hidden `main` and closes the
// splash. MURMURLINE_SPLASH_WATCHDOG_MS shortens the delay (tests).
void start_splash_watchdog(murmur::shell::App app, std::chrono::milliseconds delay);
std::chrono::milliseconds splash_watchdog_delay();

}  // namespace murmurline::app
