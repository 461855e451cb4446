#pragma once
// Shared between the settings file and the cache; not for other modules.
#include <expected>
#include <filesystem>
#include <string>

#include "murmur_base/text.hpp"

namespace murmurline::settings::detail {

// "Permission denied (os error 13)"
inline std::string os_message(int err) { return murmur::base::os_error_text(err); }

// When the last load found settings.yaml unreadable, moves it aside (settings.yaml.corrupt,
// or .corrupt.N when that exists) so that the first write does not destroy it.
std::expected<void, std::string> keep_unreadable_file(const std::filesystem::path& path);

}  // namespace murmurline::settings::detail
