#pragma once
// Home and XDG base directories. Each subsystem composes its own folders from these,
// because their rules differ (see the callers).
#include <filesystem>
#include <optional>

namespace murmurline::core::paths {

inline constexpr const char* kAppIdentifier = "com.brightfold.murmurline";

// $HOME when set and non-empty, else the password database entry of the current user.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<std::filesystem::path> config_dir();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> data_dir();
// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
std::optional<std::filesystem::path> cache_dir();

// data_dir()/com.brightfold.murmurline — the instance lock and the logs live here.
std::optional<std::filesystem::path> app_local_data_dir();
// app_local_data_dir()/logs
std::optional<std::filesystem::path> app_log_dir();

// Value of an environment variable; nullopt when unset (empty counts as set).
std::optional<std::string> env(const char* name);

}  // namespace murmurline::core::paths
