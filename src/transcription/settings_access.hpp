#pragma once
// How the transcription commands read and change the settings.
//
// load()   — the accessor that loads settings.yaml when the cache is empty; its error is
//            the settings service's text.
// update() — the writer: under the settings write lock, fill an empty cache with the
//            defaults, apply the change to the cached record, then write settings.yaml
//            (a failed write keeps the cached change and returns the write error).
//
// By default these are settings::load_settings() and settings::update_settings(); tests
// install an in-memory record instead.
#include <expected>
#include <functional>
#include <string>

#include "settings/settings.hpp"

namespace murmurline::transcription {

struct SettingsAccess {
  std::function<std::expected<settings::AppSettings, std::string>()> load;
  std::function<std::expected<void, std::string>(
      const std::function<void(settings::AppSettings&)>&)>
      update;
};

void set_settings_access(SettingsAccess access);
// The installed pair (the settings service's when nothing was installed).
SettingsAccess settings_access();

// An in-memory record behind load()/update(); `write_error`, when set, fails every update
// after the change was applied (as a failing file write does).
SettingsAccess memory_settings_access(settings::AppSettings initial = {},
                                      std::function<std::optional<std::string>()> write_error = {});

}  // namespace murmurline::transcription
