#pragma once
// The application's fixed configuration, handed to the desktop shell at start-up:
// identity and package information, window `main`, the content-security policy, the
// capability grants of the pages, the updater and deep-link settings and the embedded page
// assets. Nothing here is read from a file at run time.
//
// Start-up uses:
//   auto ctx = murmurline::app_config::build_app_context();   // once, before the shell starts
//   ... builder.build(std::move(ctx.config)) ...
//   murmurline::app_config::install_shell_bridges(app);       // core::events + log -> shell
#include <expected>
#include <string>
#include <string_view>

#include "murmur_shell/shell.hpp"

namespace murmurline::app_config {

struct Version {
  int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;  // "murmurline"
  std::string version;
  Version semver;
  std::string description;
  std::string authors;
};

inline constexpr std::string_view kProductName = "Murmurline";
inline constexpr std::string_view kVersion = "0.9.2";
inline constexpr std::string_view kIdentifier = "com.brightfold.murmurline";
inline constexpr std::string_view kDevServerUrl = "http://localhost:8420/";
inline constexpr std::string_view kUpdateEndpointPath =
    "/update/brightfold/murmurline/{{target}}-{{arch}}/{{current_version}}";

struct AppContext {
  murmur::shell::Config config;  // windows, policy, grants, assets, updater, deep links
  PackageInfo package;
  murmur::shell::Image default_window_icon;  // 32 x 32 RGBA
};

// Builds the whole context. Cannot fail: every value is a constant of this build.
AppContext build_app_context();

murmur::shell::WindowConfig main_window_config();
murmur::shell::Csp content_security_policy();
murmur::shell::Grants capability_grants();
murmur::shell::Grants capability_grants(const murmur::shell::Scope& http);
murmur::shell::Scope http_scope();

// Test runs under automation only: the pages ask `origin` (a loopback "http://host:port")
// for the maker's service and for the connectivity checks, so that tests and benchmarks
// can be online without reaching the internet. The policy, the HTTP scope and a page
// script (window.__murmurTestServiceOrigin) are extended; any other origin is refused.
std::expected<void, std::string> admit_test_service(murmur::shell::Config& config,
                                                    std::string_view origin);
std::shared_ptr<const murmur::shell::Assets> embedded_assets();
murmur::shell::Image default_window_icon();

// The endpoint template with its placeholders (plain or percent-encoded) filled in.
std::string fill_update_endpoint(std::string_view url, std::string_view target,
                                 std::string_view arch, std::string_view version);

// Makes core::events::emit/emit_to reach the pages of `app`, and sends the shell's own log
// lines (and the pages' log records) to core::log.
void install_shell_bridges(const murmur::shell::App& app);
void install_shell_log_sink();

}  // namespace murmurline::app_config
