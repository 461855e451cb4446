/*
 * Covers the way from a model directory to a loaded, resident Qwen3-ASR model. Config parsing and
 * half-float widening are tested on their own. The loader is then run on good directories and on
 * copies that are each spoiled in one respect, with the error text compared. The last test goes
 * through the registry id, the Hugging Face cache layout and the process-wide model slot, in an
 * order that matters: the files are deleted midway, so that later successes can come only from the
 * slot. The fixture empties that slot around each test.
 */
#include "transcription/qwen3_asr/model.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "models/catalogue.hpp"
#include "support/testing.hpp"
#include "transcription/qwen3_asr/decode.hpp"
#include "transcription/settings_access.hpp"

namespace q3 = murmurline::transcription::qwen3_asr;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;

namespace {

// Edited by literal text replacement in the tests below, so the spacing and the order of members
// matter. The embedding table it describes takes 40 x 48 x 4 = 7680 bytes, the size that the
// loader errors quote.
const char* kFull = R"({
  "encoder": {"num_mel_bins": 128, "output_dim": 8},
  "decoder": {"num_layers": 1, "hidden_size": 48, "num_attention_heads": 1, "num_key_value_heads": 1,
              "head_dim": 4, "vocab_size": 40},
  "mel": {"sample_rate": 16000, "n_fft": 400, "hop_length": 160, "n_mels": 128, "fmin": 0, "fmax": 8000.0},
  "special_tokens": {"eos_token_ids": [30, 32], "pad_token_id": 30, "im_start_token_id": 31,
                     "im_end_token_id": 32, "audio_start_token_id": 33, "audio_end_token_id": 34,
                     "audio_pad_token_id": 35, "asr_text_token_id": 36},
  "embed_tokens_dtype": "float32"
})";

// Changes the first occurrence only. A pattern that is not found is a test failure, since
// otherwise the case would quietly run on the unedited text.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// Makes real copies, so a test can delete or truncate files without touching the shared model. It
// handles a flat directory; subdirectories are not descended into.
fs::path copy_model(const std::string& name, const fs::path& to) {
  fs::create_directories(to);
  for (auto& e : fs::directory_iterator(mt::test_models_dir("qwen3_asr") / name))
    fs::copy_file(e.path(), to / e.path().filename());
  return to;
}

}  // namespace

TEST(Qwen3Config, ReadsObjectAndArrayForms) {
  auto c = q3::parse_qwen3_asr_config(kFull);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->decoder.vocab_size, 40u);
  EXPECT_EQ(c->decoder.hidden_size, 48u);
  EXPECT_EQ(c->special_tokens.eos_token_ids, (std::vector<std::int64_t>{30, 32}));
  EXPECT_EQ(c->special_tokens.asr_text_token_id, 36);
  EXPECT_EQ(c->embed_tokens_dtype, q3::EmbedDtype::Float32);

  // Positional records, unknown keys, no optional members, float16.
  auto a = q3::parse_qwen3_asr_config(R"({"extra": {"x": 1},
    "encoder": [128, 8], "decoder": [2, 16, 1, 1, 4, 10], "mel": [16000, 400, 160, 128, 0.5, 7999],
    "special_tokens": [[1], 0, 2, 3, 4, 5, 6], "embed_tokens_dtype": "float16"} )");
  ASSERT_TRUE(a) << a.error();
  // Array members are taken by position: in [2, 16, 1, 1, 4, 10] the first is the layer count and
  // the last the vocabulary size.
  EXPECT_EQ(a->decoder.num_layers, 2u);
  EXPECT_EQ(a->decoder.vocab_size, 10u);
  // The parser accepts mel values that the engine does not support, such as this 0.5. Comparing
  // them with the compiled-in constants is left to the loader.
  EXPECT_EQ(a->mel.fmin, 0.5);
  EXPECT_EQ(a->special_tokens.audio_pad_token_id, 6);
  // The text marker is the one id that may be absent. The array stops after the seventh entry, the
  // audio pad id 6, and the default fills in.
  EXPECT_EQ(a->special_tokens.asr_text_token_id, q3::kDefaultAsrTextTokenId);
  EXPECT_EQ(a->embed_tokens_dtype, q3::EmbedDtype::Float16);
}

TEST(Qwen3Config, RefusesMalformedRecords) {
  const std::string full = kFull;
  // Unknown keys are tolerated, so renaming vocab_size shows up as a missing field and not as a
  // surplus one. A repeated key is refused instead of letting the last value win, and numbers are
  // not rounded or wrapped to fit an integer field.
  const std::pair<std::string, std::string> cases[] = {
      {replaced(full, "\"vocab_size\": 40", "\"extra\": 40"), "missing field `vocab_size`"},
      {replaced(full, "\"pad_token_id\": 30,", "\"pad_token_id\": 30, \"pad_token_id\": 31,"),
       "duplicate field `pad_token_id`"},
      {full + " x", "trailing characters"},
      {replaced(full, "\"head_dim\": 4", "\"head_dim\": -4"), "expected u64"},
      {replaced(full, "\"n_mels\": 128", "\"n_mels\": 128.5"), "expected u64"},
      {replaced(full, "\"pad_token_id\": 30", "\"pad_token_id\": 30.5"), "expected i64"},
      {replaced(full, "\"float32\"", "\"bfloat16\""), "unknown variant `bfloat16`"},
      {R"({"encoder": [128, 8]})", "missing field `decoder`"},
  };
  for (const auto& [text, needle] : cases) {
    auto c = q3::parse_qwen3_asr_config(text);
    ASSERT_FALSE(c) << needle;
    // Looks for a fragment, so the message may carry further detail around it.
    EXPECT_NE(c.error().find(needle), std::string::npos) << c.error();
  }
  // Ids take the whole signed 64-bit range (the loader, not the parser, refuses negatives).
  auto neg = q3::parse_qwen3_asr_config(
      replaced(full, "\"pad_token_id\": 30", "\"pad_token_id\": -9223372036854775808"));
  ASSERT_TRUE(neg) << neg.error();
}

TEST(Qwen3Embed, HalfWidensExactly) {
  // Bits are compared and not values, because -0 equals 0 and NaN equals nothing. For 0x7E01 the
  // ten fraction bits 0x201 move up by 13 to 0x402000, and joined with the exponent 0x7F800000
  // they give 0x7FC02000, so the NaN payload survives. Subnormal halves become normal floats:
  // 0x0001 is 2^-24, whose float exponent field is 127 - 24 = 103.
  const std::pair<std::uint16_t, std::uint32_t> cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x3C00, 0x3F800000},
      {0xC000, 0xC0000000}, {0x7BFF, 0x477FE000},  // 65504
      {0x0001, 0x33800000},                        // 2^-24
      {0x03FF, 0x387FC000},                        // largest subnormal
      {0x8200, 0xB8000000},                        // -2^-15
      {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000}, {0x7E01, 0x7FC02000}};
  for (auto [h, f] : cases)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(q3::half_to_float(h)), f) << std::hex << h;
}

// The model slot is shared by the whole process and answers for any id once it is filled. It is
// cleared before each test, so that no earlier model hides a load error, and afterwards, so that
// none is left for other tests.
class Qwen3Load : public ::testing::Test {
 protected:
  void SetUp() override {
    q3::qwen3_model_cache().clear();
    murmurline::transcription::set_settings_access(
        murmurline::transcription::memory_settings_access());
  }
  void TearDown() override { q3::qwen3_model_cache().clear(); }
  mt::TempDir tmp;
};

TEST_F(Qwen3Load, LoadsBothEmbeddingTypes) {
  // Both storage types must give the same table of floats, so the checks in the loop do not depend
  // on the type.
  for (const char* name : {"speech", "speech_f16"}) {
    auto m = q3::load_qwen3_asr_from_dir(mt::test_models_dir("qwen3_asr") / name);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->embed_tokens.rows, 40u);
    EXPECT_EQ(m->embed_tokens.cols, 48u);
    // Row 0 ("language") is scripted to be followed by token 1.
    EXPECT_EQ(m->embed_tokens.row(0)[1], 1.0f);
    EXPECT_EQ(m->embed_tokens.row(0)[0], 0.0f);
    // Loading does not fill the hint cache; decoding with a hint does.
    EXPECT_TRUE(m->language_prompt_cache.empty());
  }
}

TEST_F(Qwen3Load, BadDirectoriesGiveTheirErrors) {
  // The error is a function of the directory because many messages contain the full path, which is
  // known only once the copy has been made.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::function<std::string(const fs::path&)> error;
  };
  // The inner lambda captures both strings by value, since it runs long after this call has
  // returned. It writes an edited kFull over the copied config, so the rest of the directory still
  // has to agree with kFull.
  const auto config_edit = [](std::string from, std::string to) {
    return [from, to](const fs::path& d) {
      mt::write_text(d / "config.json", replaced(kFull, from, to));
    };
  };
  const Case cases[] = {
      {"config missing", [](const fs::path& d) { fs::remove(d / "config.json"); },
       [](const fs::path& d) { return "read " + (d / "config.json").string() + ": "; }},
      {"missing key", config_edit("\"hidden_size\": 48,", ""),
       [](const fs::path& d) {
         return "parse " + (d / "config.json").string() + ": missing field `hidden_size`";
       }},
      {"negative id", config_edit("\"audio_end_token_id\": 34", "\"audio_end_token_id\": -1"),
       [](const fs::path&) {
         return std::string("config.json: special_tokens contains negative or missing IDs");
       }},
      {"no eos", config_edit("[30, 32]", "[]"),
       [](const fs::path&) {
         // An empty list of end ids parses without error but is refused by the loader with the
         // same message as a negative id.
         return std::string("config.json: special_tokens contains negative or missing IDs");
       }},
      {"mel", config_edit("\"n_fft\": 400", "\"n_fft\": 512"),
       [](const fs::path&) {
         // Valid JSON with a whole number, so parsing succeeds and the comparison with the
         // built-in mel constants is what fails.
         return std::string("Qwen3-ASR config.json mel params do not match compiled-in constants");
       }},
      {"tokenizer", [](const fs::path& d) { mt::write_text(d / "tokenizer.json", "{"); },
       [](const fs::path& d) {
         return "Failed to load tokenizer from " + (d / "tokenizer.json").string() + ": ";
       }},
      {"decoder missing", [](const fs::path& d) { fs::remove(d / "decoder_step.int4.onnx"); },
       [](const fs::path& d) {
         return "Qwen3-ASR model file missing: " + (d / "decoder_step.int4.onnx").string();
       }},
      {"decoder corrupt",
       [](const fs::path& d) { mt::write_text(d / "decoder_init.int4.onnx", "not onnx"); },
       [](const fs::path& d) {
         // The file exists, so the check for missing files passes and the failure comes from
         // creating the session.
         return "Failed to load Qwen3-ASR session from " + (d / "decoder_init.int4.onnx").string() +
                ": ";
       }},
      {"embed missing", [](const fs::path& d) { fs::remove(d / "embed_tokens.bin"); },
       [](const fs::path& d) {
         return "Qwen3-ASR embedding file missing: " + (d / "embed_tokens.bin").string();
       }},
      {"embed short", [](const fs::path& d) { fs::resize_file(d / "embed_tokens.bin", 7676); },
       [](const fs::path&) {
         // 7676 is one 4-byte float less than 40 x 48 x 4 = 7680. The size has to match exactly.
         return std::string("embed_tokens.bin size 7676 != expected 7680 (40x48, dtype=Float32)");
       }},
      {"embed as f16", config_edit("\"float32\"", "\"float16\""),
       [](const fs::path&) {
         // The file is unchanged, but the config now claims two bytes for each value: 40 x 48 x 2
         // = 3840. A table that is too long is refused just like one that is too short.
         return std::string("embed_tokens.bin size 7680 != expected 3840 (40x48, dtype=Float16)");
       }},
      {"vocab too large", config_edit("\"vocab_size\": 40", "\"vocab_size\": 4000000000000000000"),
       [](const fs::path&) { return std::string("embed_tokens.bin size 7680 != expected"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = copy_model("speech", tmp / c.name);
    c.spoil(dir);
    auto m = q3::load_qwen3_asr_from_dir(dir);
    ASSERT_FALSE(m);
    const auto want = c.error(dir);
    // Only the beginning is compared, because several messages end in text from the system or a
    // library, which can vary.
    EXPECT_EQ(m.error().message.substr(0, want.size()), want) << m.error().message;
  }
}

TEST_F(Qwen3Load, ByIdThroughTheHubCacheAndKeptResident) {
  mt::TempHome home;
  murmurline::transcription::set_settings_access(
      murmurline::transcription::memory_settings_access());
  const auto* entry = murmurline::models::lookup_model_descriptor("qwen3-asr-0.6b");
  ASSERT_NE(entry, nullptr);
  // Tried while the slot is empty and the temporary home holds no model. A known id without files
  // and an unknown id must give different errors.
  auto none = q3::load_qwen3_asr_model("qwen3-asr-0.6b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Qwen3-ASR model 'qwen3-asr-0.6b' is not present on disk");
  auto unknown = q3::load_qwen3_asr_model("qwen3-asr-9b");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Qwen3-ASR model 'qwen3-asr-9b' is not in the registry");

  const auto snap = home.home() / ".cache/huggingface/hub" /
                    murmurline::models::hf_repo_dir_name(entry->repo_id) / "snapshots" / "main";
  copy_model("speech", snap);
  q3::Qwen3ModelHandle a, b;
  // Two loads race for the empty slot. An error becomes a null handle, so the thread has nothing
  // to throw, and each thread writes its own variable, which is read only after both joins.
  std::thread t1([&] { a = q3::load_qwen3_asr_model("qwen3-asr-0.6b").value_or(nullptr); });
  std::thread t2([&] { b = q3::load_qwen3_asr_model("qwen3-asr-0.6b").value_or(nullptr); });
  t1.join();
  t2.join();
  ASSERT_NE(a, nullptr);
  // Equal handles mean that both callers share one model and neither kept a second copy.
  EXPECT_EQ(a, b);
  // Resident: any id is answered from the slot without touching the disk.
  fs::remove_all(snap);
  auto again = q3::load_qwen3_asr_model("qwen3-asr-9b");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, a);

  // The snapshot is gone by now, so this runs on the resident model. The language header that the
  // model emits is removed at this level.
  auto text = q3::qwen3_asr_transcribe("qwen3-asr-0.6b", std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hello world.");

  // The dispatcher's slot: preload warms the resident model up; unload empties the slot.
  EXPECT_TRUE(q3::qwen3_engine_preload("qwen3-asr-0.6b"));
  q3::qwen3_engine_unload();
  // Unloading drops the slot's own reference. The handles a and b still share the model, so an
  // empty slot does not mean that its memory has been released.
  EXPECT_EQ(q3::qwen3_model_cache().current(), nullptr);
  // With the slot empty the id has to be resolved on disk again, and the deleted snapshot makes
  // that fail. The same call would have succeeded before the unload.
  auto gone = q3::qwen3_engine_decode("qwen3-asr-0.6b", std::vector<float>(16000, 0.0f));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Qwen3-ASR model 'qwen3-asr-0.6b' is not present on disk");
}
