#pragma once
// Model downloads and the commands that start and stop them.
//
// Commands for the dispatcher (arguments by their camelCase keys; replies are JSON):
//   download_whisper_model(modelType: string)  -> null | "Model download failed: {}" (of kind
//                                                 "cancelled" when the user cancelled it)
//   switch_model_download(modelType: string)   -> null | error text
//   cancel_model_download()                    -> null
// They block the calling task for the whole download; run them on the worker pool.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/command_error.hpp"
#include "model_download/download_lock.hpp"
#include "model_download/fetch_error.hpp"

namespace murmurline::model_download {

// Downloads a catalogue model (verified against the manifest) or, for any other id, a
// Whisper-family model. Without an id the settings' model is used. Takes the download lock.
// A file cancelled midway fails with kind Cancelled.
std::expected<void, FetchError> download_model(const std::optional<std::string>& id);
// The same with the lock already held by the caller.
std::expected<void, FetchError> download_model_locked(const DownloadGuard& guard,
                                                      const std::optional<std::string>& id);

std::expected<nlohmann::json, std::string> cancel_model_download();
// Without a model type the settings' model is downloaded. While a cancel is pending, the start
// waits for the cancelled download to let go of the lock (as a switch does); the cancel flag is
// lowered only once the lock is held. Every failure but a cancellation
// and a start refused for a running download is logged and announced once with
// "model-download-error" before the reply; a cancellation's error is of kind "cancelled".
std::expected<nlohmann::json, core::CommandError> download_whisper_model(
    const std::optional<std::string>& model_type);
std::expected<nlohmann::json, std::string> switch_model_download(const std::string& model_type);

// Stores the selected model in the settings cache and file (settings::update_settings by
// default). Without one (nullptr) switch_model_download answers "SettingsCache not registered".
using ModelSelectionWriter =
    std::function<std::expected<void, std::string>(const std::string& model)>;
void set_model_selection_writer(ModelSelectionWriter writer);

// How long switch_model_download waits for a running download to let go of the lock.
void set_switch_release_wait(LockWait wait);

}  // namespace murmurline::model_download
