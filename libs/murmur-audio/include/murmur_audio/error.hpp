#pragma once
// The library's error type.
#include <string>

namespace murmur_audio {

class AudioError {
 public:
  // In this order: a WAV reader/writer error, an OS I/O error, a capture error, bad input.
  enum class Kind { Wav, Io, Capture, InvalidInput };

  static AudioError wav(std::string message) { return {Kind::Wav, std::move(message)}; }
  static AudioError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static AudioError capture(std::string message) { return {Kind::Capture, std::move(message)}; }
  static AudioError invalid_input(std::string message) {
    return {Kind::InvalidInput, std::move(message)};
  }

  Kind kind() const { return kind_; }
  // The inner text without the variant's prefix.
  const std::string& detail() const { return detail_; }
  // "wav error: {}", "io error: {}", or the text alone for Capture and InvalidInput.
  std::string display() const;
  // The variant name with the inner value's debug form: Capture("...").
  std::string debug() const;

  bool operator==(const AudioError&) const = default;

 private:
  AudioError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace murmur_audio
