#include "settings/settings.hpp"

#include "core/paths.hpp"

namespace murmurline::settings {

std::optional<std::filesystem::path> settings_path() {
  auto dir = core::paths::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "murmurline" / "settings.yaml";
}

// Placeholder until the settings file and cache land: the defaults.
AppSettings load_settings_cached() { return AppSettings{}; }

}  // namespace murmurline::settings
