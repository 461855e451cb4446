#pragma once
// One face for every speech engine. The dispatcher makes an engine from the model id
// (make_engine, src/transcription_dispatch), and drives each the same way:
//
//   if (auto ok = engine->available(); !ok) return ok.error();   // nothing read yet
//   log "Using backend: " + engine->backend_line(options)
//   samples = the input's 16 kHz samples, read once; peak-normalised if the engine asks
//   if (auto ok = engine->load(); !ok) return ok.error();         // a missing file: ModelNotFound
//   return engine->transcribe(std::move(samples), options);
//
// Each family builds its engine beside its code from a configuration of its own (the model
// id, and for some the settings or stand-in functions); loading keeps the model resident in
// the family's cache, so that making an engine per transcription costs nothing.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transcription/transcribe.hpp"

namespace murmurline::transcription {

struct TranscribeOptions {
  // There is an application to send "transcription-segment" events to.
  bool with_app = false;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // What the engine needs before any sample is read (a runtime library, a key).
  virtual std::expected<void, TranscriptionError> available() const { return {}; }
  // The "Using backend: …" log line's text; empty for no line.
  virtual std::string backend_line(const TranscribeOptions& options) const = 0;
  // The samples are scaled so that their peak is 1 before transcribe.
  virtual bool wants_peak_normalised() const { return false; }
  // Finds the model's files and loads the model, or takes it from the family's cache.
  virtual std::expected<void, TranscriptionError> load() { return {}; }
  // 16 kHz mono samples, handed over.
  virtual TranscribeResult transcribe(std::vector<float> samples,
                                      const TranscribeOptions& options) = 0;
  // Loads ahead of the first use (the preload command; runs on the blocking pool).
  virtual std::expected<void, std::string> preload() { return {}; }
  // Frees what the family keeps resident.
  virtual void release() {}
};

// An engine made of functions, for stand-ins in tests and benchmarks: what is not given
// answers as the defaults above do.
struct EngineFunctions {
  std::string backend_line;
  std::function<TranscribeResult(std::vector<float> samples, const TranscribeOptions&)> transcribe;
  std::function<std::expected<void, TranscriptionError>()> load;
  std::function<std::expected<void, std::string>()> preload;
  std::function<void()> release;
};
std::unique_ptr<Engine> make_function_engine(EngineFunctions functions);

}  // namespace murmurline::transcription
