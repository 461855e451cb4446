/*
 * Lends out a loaded Whisper model and takes it back, with one mutex guarding the slot, the
 * generation counter and the replaceable loader. A take empties the slot and hands over ownership,
 * loading from disk when the slot can't serve the directory. A return fills the slot only if no
 * clear came in between. Preloading is a take followed at once by a return.
 */
#include "transcription/whisper/cache.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "transcription/whisper/location.hpp"

namespace murmurline::transcription::whisper {
namespace log = core::log;
namespace {

struct Cache {
  std::mutex mutex;
  std::optional<LoadedWhisperModel> slot;
  std::uint64_t generation = 0;
  WhisperLoader loader;
};
Cache& cache() {
  static auto* c = new Cache();  // lives to the end of the process
  return *c;
}

}  // namespace

void set_whisper_loader(WhisperLoader loader) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.loader = std::move(loader);
}

std::expected<TakenModel, WhisperError> whisper_model_cache_take(const tensor::Device& device,
                                                                 const std::filesystem::path& dir) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  std::optional<LoadedWhisperModel> held = std::move(c.slot);
  // Moving from an optional leaves it engaged with a moved-from model, so the slot must be emptied
  // explicitly.
  c.slot.reset();
  if (held && held->dir == dir) {
    log::debug(kTarget, "Using cached Whisper model (instant load)");
    return TakenModel{std::move(*held), c.generation};
  }
  if (held)
    log::debug(kTarget, "Cached Whisper model is from {}, releasing it", held->dir.string());
  // Frees the old model before loading, so that the two are not in memory together.
  held.reset();
  log::debug(kTarget, "First load of the Whisper model; it will be cached for later calls");
  // The mutex stays locked during the load, so other takes, returns and clears wait for it. A
  // failed load leaves the slot empty and the next take tries again.
  auto loaded = c.loader ? c.loader(dir, device) : load_whisper_model(dir, device);
  if (!loaded) return std::unexpected(loaded.error());
  return TakenModel{std::move(*loaded), c.generation};
}

void whisper_model_cache_return(TakenModel taken) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // A model taken in generation 3 and returned after one clear meets generation 4 and is destroyed
  // with the parameter.
  if (taken.generation != c.generation) {
    log::debug(kTarget, "Whisper model cache was cleared while the model was in use; releasing it");
    return;
  }
  // The slot can be full here: a second take during the first one's use loads its own model, and
  // the last one returned stays.
  c.slot.reset();
  c.slot.emplace(std::move(taken.model));
  log::debug(kTarget, "Whisper model returned to cache");
}

void whisper_model_cache_clear() {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    c.slot.reset();
    ++c.generation;
    log::debug(kTarget, "Whisper model cache cleared");
  }
  forget_whisper_model_path();
}

bool whisper_model_cache_holds() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.slot.has_value();
}

WhisperError preload_device_error(const WhisperError& stored) {
  return WhisperError(fmt::format("Device error: {}", stored.message));
}
WhisperError preload_model_path_error(const WhisperError& stored) {
  return WhisperError(fmt::format("Model path error: {}", stored.message));
}

std::expected<void, WhisperError> whisper_preload_task() {
  log::debug(kTarget, "Preloading Whisper model");
  auto device = whisper_device();
  if (!device) return std::unexpected(preload_device_error(device.error()));
  auto dir = whisper_model_path();
  if (!dir) return std::unexpected(preload_model_path_error(dir.error()));
  auto taken = whisper_model_cache_take(*device, *dir);
  if (!taken) return std::unexpected(taken.error());
  whisper_model_cache_return(std::move(*taken));
  log::debug(kTarget, "Whisper model preloaded successfully");
  return {};
}

}  // namespace murmurline::transcription::whisper
