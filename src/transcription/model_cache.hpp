#pragma once
// Resident model caches: loaded speech models stay in memory, one cache per engine, and
// each engine's loads are serialised by its load lock.
//
//   ResidentModelCache<ParakeetTdtModel>& tdt = ...;       // one process-wide instance
//   auto handle = tdt.get_resident_model("parakeet-tdt-0.6b-v3");
//   std::lock_guard lock(handle.value()->mutex);          // one inference at a time
//   run(handle.value()->model);
//
// Lock order: load lock, then cache lock; the cache lock is released before a model's own
// mutex is taken. A replaced or cleared model lives until its last handle is dropped.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "transcription/error.hpp"

namespace murmurline::transcription {

inline constexpr std::chrono::milliseconds kLoadLockWait = std::chrono::seconds(300);
inline constexpr const char* kModelStillLoading = "MODEL_STILL_LOADING";
inline std::string model_still_loading_error() {
  return fmt::format("{}: Model is still loading, try again shortly", kModelStillLoading);
}

// A loaded model and the mutex that serialises its inferences.
template <class M>
struct ResidentModel {
  explicit ResidentModel(M m) : model(std::move(m)) {}
  std::mutex mutex;
  M model;
};
template <class M>
using ModelHandle = std::shared_ptr<ResidentModel<M>>;

enum class CacheEngine { Tdt, Eou };

// What the preload task needs of a cache, whatever model type it holds.
class ResidentCache {
 public:
  explicit ResidentCache(CacheEngine engine) : engine_(engine) {}
  virtual ~ResidentCache() = default;
  CacheEngine engine() const { return engine_; }

  // Whether the cache holds this model id (takes the cache lock briefly).
  virtual bool holds(const std::string& model_id) = 0;
  // Empties the cache (unload); a load in progress still stores its model afterwards.
  virtual void clear() = 0;
  // Runs the loader (caller holds the load lock); stores the model unless the cache
  // meanwhile holds this id. The loader's error is returned unchanged.
  virtual std::expected<void, TranscriptionError> load_and_store(const std::string& model_id) = 0;

  std::timed_mutex& load_lock() { return load_lock_; }

  // The longest get_resident_model waits for a busy load lock (tests shorten it).
  void set_load_lock_wait(std::chrono::milliseconds wait) { wait_ = wait; }
  std::chrono::milliseconds load_lock_wait() const { return wait_; }
  // Called when get_resident_model finds the load lock busy and starts waiting for it: what a
  // test waits on before it lets the other load end. Set it before the cache is shared.
  void on_load_lock_wait(std::function<void()> hook) { on_wait_ = std::move(hook); }

 protected:
  void note_load_lock_wait() const {
    if (on_wait_) on_wait_();
  }

  std::timed_mutex cache_mutex_;

 private:
  CacheEngine engine_;
  std::timed_mutex load_lock_;
  std::chrono::milliseconds wait_ = kLoadLockWait;
  std::function<void()> on_wait_;
};

// A cache keyed by model id (Parakeet TDT, end-of-utterance).
template <class M>
class ResidentModelCache final : public ResidentCache {
 public:
  using Loader = std::function<std::expected<M, TranscriptionError>(const std::string& model_id)>;
  using Handle = ModelHandle<M>;

  ResidentModelCache(CacheEngine engine, Loader loader)
      : ResidentCache(engine), loader_(std::move(loader)) {}

  void set_loader(Loader loader) {
    std::lock_guard lock(load_lock());
    loader_ = std::move(loader);
  }

  // The resident handle for this id, or null.
  Handle lookup(const std::string& model_id) {
    std::lock_guard lock(cache_mutex_);
    return entry_ && entry_->model_id == model_id ? entry_->model : nullptr;
  }
  std::optional<std::string> resident_id() {
    std::lock_guard lock(cache_mutex_);
    if (!entry_) return std::nullopt;
    return entry_->model_id;
  }

  bool holds(const std::string& model_id) override { return lookup(model_id) != nullptr; }

  void clear() override {
    std::lock_guard lock(cache_mutex_);
    entry_.reset();
  }

  // Lookup-or-load for a transcription: waits at most load_lock_wait() for another load
  // of this engine, then fails with MODEL_STILL_LOADING (that load carries on).
  std::expected<Handle, TranscriptionError> get_resident_model(const std::string& model_id) {
    if (auto h = lookup(model_id)) return h;
    std::unique_lock load(load_lock(), std::defer_lock);
    if (!load.try_lock()) {
      note_load_lock_wait();
      if (!load.try_lock_for(load_lock_wait())) return std::unexpected(model_still_loading_error());
    }
    if (auto h = lookup(model_id)) {
      core::log::info("murmurline_lib::transcription::onnx_backend", "{}",
                      engine() == CacheEngine::Tdt
                          ? "[ONNX] TDT v3 cache populated while waiting for load lock - reusing"
                          : "[ONNX] EOU cache populated while waiting for load lock - reusing");
      return h;
    }
    auto loaded = load_model(model_id);
    if (!loaded) return std::unexpected(loaded.error());
    return store(model_id, std::move(*loaded));
  }

  std::expected<void, TranscriptionError> load_and_store(const std::string& model_id) override {
    auto loaded = load_model(model_id);
    if (!loaded) return std::unexpected(loaded.error());
    store(model_id, std::move(*loaded));
    return {};
  }

 private:
  struct Entry {
    std::string model_id;
    Handle model;
  };

  std::expected<Handle, TranscriptionError> load_model(const std::string& model_id) {
    if (!loader_) return std::unexpected(std::string("no loader installed for this model cache"));
    auto m = loader_(model_id);
    if (!m) return std::unexpected(m.error());
    return std::make_shared<ResidentModel<M>>(std::move(*m));
  }

  // Keeps an entry that already holds this id (the new model serves this call only).
  Handle store(const std::string& model_id, Handle fresh) {
    std::lock_guard lock(cache_mutex_);
    if (entry_ && entry_->model_id == model_id) return fresh;
    entry_ = Entry{model_id, fresh};
    return fresh;
  }

  Loader loader_;
  std::optional<Entry> entry_;
};

// A cache of one model, not keyed (Qwen3-ASR): a filled cache answers whatever id is asked.
// Its lookups wait for a running load without a deadline.
template <class M>
class SingleModelCache {
 public:
  using Handle = ModelHandle<M>;
  using Loader = std::function<std::expected<M, TranscriptionError>()>;

  std::expected<Handle, TranscriptionError> get_or_load(const Loader& loader) {
    if (auto h = current()) return h;
    std::lock_guard load(load_lock_);
    if (auto h = current()) return h;
    auto m = loader();
    if (!m) return std::unexpected(m.error());
    auto h = std::make_shared<ResidentModel<M>>(std::move(*m));
    std::lock_guard lock(mutex_);
    handle_ = h;
    return h;
  }
  Handle current() {
    std::lock_guard lock(mutex_);
    return handle_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    handle_.reset();
  }

 private:
  std::mutex mutex_;
  std::mutex load_lock_;
  Handle handle_;
};

}  // namespace murmurline::transcription
