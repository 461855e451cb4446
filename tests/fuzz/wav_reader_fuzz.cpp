// libFuzzer target: the WAV reader over arbitrary bytes, with and without mixing to mono.
// It must return a value or an error for every input, never crash or allocate past the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  for (bool mix : {false, true}) {
    auto r = murmurline::audio::wav::read_wav_bytes(bytes, mix);
    if (r && r->samples.size() > size) __builtin_trap();  // never more samples than bytes
  }
  return 0;
}
