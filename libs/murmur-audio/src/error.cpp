/*
 * Renders an AudioError as a message for users, where only wav and io errors get a prefix, or as a
 * debug form with the kind and the quoted detail.
 */
#include "murmur_audio/error.hpp"

#include <fmt/format.h>

namespace murmur_audio {

std::string AudioError::display() const {
  switch (kind_) {
    case Kind::Wav:
      return "wav error: " + detail_;
    case Kind::Io:
      return "io error: " + detail_;
    case Kind::Capture:
    case Kind::InvalidInput:
      return detail_;
  }
  return detail_;
}

std::string AudioError::debug() const {
  const char* name = "Capture";
  switch (kind_) {
    case Kind::Wav:
      name = "Wav";
      break;
    case Kind::Io:
      name = "Io";
      break;
    case Kind::Capture:
      name = "Capture";
      break;
    case Kind::InvalidInput:
      name = "InvalidInput";
      break;
  }
  std::string quoted;
  for (char c : detail_) {
    // Escapes quotes and backslashes, so the detail no "mic" prints as Capture("no \"mic\"").
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}(\"{}\")", name, quoted);
}

}  // namespace murmur_audio
