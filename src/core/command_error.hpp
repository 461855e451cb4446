#pragma once
// The error of a command: the text the caller is shown and, for the failures a caller treats
// apart, their kind. The text is the error as the command's description gives it; the kind
// only travels beside it ("cancelled": the user stopped the work, which is no failure to show).
#include <string>
#include <utility>

namespace murmurline::core {

inline constexpr const char* kCancelledKind = "cancelled";

struct CommandError : std::string {
  // Empty: a failure like any other.
  std::string kind;
  // A text converts implicitly, so a command's `std::unexpected(text)` stays as it is.
  CommandError(std::string text, std::string k = {})  // NOLINT(google-explicit-constructor)
      : std::string(std::move(text)), kind(std::move(k)) {}
  CommandError(const char* text) : std::string(text) {}  // NOLINT(google-explicit-constructor)
  const std::string& text() const { return *this; }
};

}  // namespace murmurline::core
