// libFuzzer target: the tokenizer.json reader over arbitrary bytes. A file that loads is
// then used to encode and decode a fixed text. Every input must give a tokenizer or an
// error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tok = murmurline::tokenizer::Tokenizer::from_json(text);
  if (!tok) return 0;
  const auto ids = tok->encode("Hello wörld, it's 42 <s> 你好\n", true);
  (void)tok->decode(ids, true);
  (void)tok->decode(ids, false);
  (void)tok->vocab_size(true);
  return 0;
}
