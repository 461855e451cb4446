// The built-in voice-activity model, copied into .rodata by the assembler at build time.
#include "vad/vad_model.hpp"

// The two labels bracket the included bytes, so the distance between them is the model's size.
// Hidden visibility keeps both symbols inside the binary that links them.
__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".globl murmur_vad_model_begin\n"
    ".hidden murmur_vad_model_begin\n"
    ".globl murmur_vad_model_finish\n"
    ".hidden murmur_vad_model_finish\n"
    "murmur_vad_model_begin:\n"
    ".incbin \"" MURMUR_VAD_MODEL_PATH
    "\"\n"
    "murmur_vad_model_finish:\n"
    ".popsection\n");

extern "C" {
extern const unsigned char murmur_vad_model_begin[];
extern const unsigned char murmur_vad_model_finish[];
}

namespace murmurline::vad {

// Views the embedded bytes in place, without a copy. The finish label sits one past the last byte,
// so the subtraction gives the length.
std::span<const std::byte> builtin_model() {
  return {reinterpret_cast<const std::byte*>(murmur_vad_model_begin),
          static_cast<std::size_t>(murmur_vad_model_finish - murmur_vad_model_begin)};
}

}  // namespace murmurline::vad
