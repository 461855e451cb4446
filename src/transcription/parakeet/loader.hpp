#pragma once
// The application-level Parakeet loaders, the process-wide caches that keep the loaded
// models, and the recording-level entry points its engines (engine.hpp) call.
//
//   auto h = tdt_model_cache().get_resident_model("parakeet-tdt-0.6b-v3");   // load or reuse
//   std::lock_guard lock(h.value()->mutex);
//   auto r = parakeet_tdt_transcribe(h.value()->model, samples, 16000);       // TdtTranscript
//
//   auto e = eou_model_cache().get_resident_model("parakeet-eou-120m");
//   std::lock_guard lock(e.value()->mutex);
//   auto text = parakeet_eou_transcribe_recording(e.value()->model, samples);  // raw text
//
// Preload: onnx_preload_task(model_id, parakeet_preload_targets()).
// Unload: tdt_model_cache().clear(); eou_model_cache().clear().
#include <expected>
#include <span>
#include <string>

#include "transcription/model_cache.hpp"
#include "transcription/parakeet/eou.hpp"
#include "transcription/parakeet/tdt.hpp"
#include "transcription/preload.hpp"

namespace murmurline::transcription::parakeet {

// Model id -> loaded model, with the timing log lines. Errors: the directory and
// runtime-mismatch errors unchanged, "Failed to load ParakeetTDT: {}" around a
// ParakeetError, or "ONNX Runtime crashed loading model ({}). …" (which also marks ONNX
// Runtime unavailable for the rest of the process).
std::expected<ParakeetTdtModel, TranscriptionError> load_parakeet_tdt_model(
    const std::string& model_id);
// The same for the end-of-utterance model; "Failed to load ParakeetEOU: {}".
std::expected<ParakeetEouModel, TranscriptionError> load_eou_model(const std::string& model_id);

using TdtModelCache = ResidentModelCache<ParakeetTdtModel>;
using EouModelCache = ResidentModelCache<ParakeetEouModel>;
TdtModelCache& tdt_model_cache();
EouModelCache& eou_model_cache();
PreloadTargets parakeet_preload_targets();

// The dispatcher's way of feeding a whole recording to the end-of-utterance model:
// pieces of EOU_FEED_CHUNK samples, then the closing call. Returns the concatenated raw
// text (with any " [EOU]" marker, before clean-up), or "EOU transcription failed: {}" /
// "EOU flush failed: {}" around the ParakeetError. A failed piece still resets the stream.
inline constexpr std::size_t EOU_FEED_CHUNK = 2560;
std::expected<std::string, std::string> parakeet_eou_transcribe_recording(
    ParakeetEouModel& model, std::span<const float> samples);

}  // namespace murmurline::transcription::parakeet
