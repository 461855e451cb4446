#pragma once
// Oniguruma regular expressions, as the tokenizers library uses them.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmurline::tokenizer {

class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern);
  // Non-overlapping matches, left to right, as byte ranges [first, second).
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

}  // namespace murmurline::tokenizer
