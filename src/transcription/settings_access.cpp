/*
 * Keeps one process-wide pair of settings functions behind a mutex and gives each caller a copy of
 * it. The first request fills the pair from the settings service if nothing was installed before.
 * A second builder makes a pair over a record in memory, with its own mutex.
 */
#include "transcription/settings_access.hpp"

#include <memory>
#include <mutex>

namespace murmurline::transcription {
namespace {

std::mutex g_mutex;
std::optional<SettingsAccess> g_access;

}  // namespace

SettingsAccess memory_settings_access(settings::AppSettings initial,
                                      std::function<std::optional<std::string>()> write_error) {
  struct Store {
    std::mutex mutex;
    settings::AppSettings value;
  };
  // Both lambdas hold this pointer by value, so the record outlives the call and copies of the
  // pair share it.
  auto store = std::make_shared<Store>();
  store->value = std::move(initial);
  SettingsAccess a;
  a.load = [store]() -> std::expected<settings::AppSettings, std::string> {
    std::lock_guard lock(store->mutex);
    return store->value;
  };
  a.update = [store, write_error](const std::function<void(settings::AppSettings&)>& change)
      -> std::expected<void, std::string> {
    // Held while change and write_error run, so neither may call back into this record's load or
    // update.
    std::lock_guard lock(store->mutex);
    change(store->value);
    if (write_error) {
      if (auto e = write_error()) return std::unexpected(*e);
    }
    return {};
  };
  return a;
}

void set_settings_access(SettingsAccess access) {
  std::lock_guard lock(g_mutex);
  g_access = std::move(access);
}

SettingsAccess settings_access() {
  std::lock_guard lock(g_mutex);
  if (!g_access) {
    g_access = SettingsAccess{[] { return settings::load_settings(); },
                              [](const std::function<void(settings::AppSettings&)>& change) {
                                return settings::update_settings(change);
                              }};
  }
  return *g_access;
}

}  // namespace murmurline::transcription
