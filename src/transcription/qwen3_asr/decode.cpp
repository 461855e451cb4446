/*
 * Turns speech samples into text with the Qwen3-ASR encoder and decoder graphs, and offers load,
 * decode, preload and unload calls on top. A recording is cut into chunks, and each becomes a
 * log-mel spectrogram, then audio features, then a prompt pass that yields the first token.
 * Further passes each add a token, carrying keys and values along, until an end token or the
 * limit. The ids are then turned into text, a language header is stripped and the chunk texts are
 * joined. The model and its hint cache are shared, so qwen3_asr_encode_decode must run under the
 * handle's mutex, as both callers here ensure.
 */
#include "transcription/qwen3_asr/decode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/log.hpp"
#include "murmur_base/text.hpp"
#include "runtime/runtime.hpp"
#include "transcription/qwen3_asr/mel.hpp"
#include "transcription/settings_access.hpp"

namespace murmurline::transcription::qwen3_asr {

namespace log = core::log;

namespace {

// Codes are matched exactly and in lower case, and only for two-character input, so a longer code
// added here would never be found; qwen3_language_hint handles those itself.
constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
    {"en", "English"},    {"zh", "Chinese"},     {"ja", "Japanese"},   {"ko", "Korean"},
    {"fr", "French"},     {"es", "Spanish"},     {"de", "German"},     {"it", "Italian"},
    {"pt", "Portuguese"}, {"ru", "Russian"},     {"ar", "Arabic"},     {"hi", "Hindi"},
    {"th", "Thai"},       {"vi", "Vietnamese"},  {"id", "Indonesian"}, {"ms", "Malay"},
    {"tr", "Turkish"},    {"nl", "Dutch"},       {"pl", "Polish"},     {"sv", "Swedish"},
    {"no", "Norwegian"},  {"da", "Danish"},      {"fi", "Finnish"},    {"cs", "Czech"},
    {"ro", "Romanian"},   {"hu", "Hungarian"},   {"el", "Greek"},      {"he", "Hebrew"},
    {"uk", "Ukrainian"},  {"bg", "Bulgarian"},   {"hr", "Croatian"},   {"sk", "Slovak"},
    {"sl", "Slovenian"},  {"lt", "Lithuanian"},  {"lv", "Latvian"},    {"et", "Estonian"},
    {"sr", "Serbian"},    {"tl", "Tagalog"},     {"fa", "Persian"},    {"ur", "Urdu"},
    {"bn", "Bengali"},    {"ta", "Tamil"},       {"te", "Telugu"},     {"ne", "Nepali"},
    {"km", "Khmer"},      {"lo", "Lao"},         {"my", "Burmese"},    {"kk", "Kazakh"},
    {"uz", "Uzbek"},      {"az", "Azerbaijani"}, {"ka", "Georgian"},   {"hy", "Armenian"},
    {"sw", "Swahili"},    {"am", "Amharic"},     {"ca", "Catalan"},    {"gl", "Galician"},
    {"eu", "Basque"},     {"af", "Afrikaans"},   {"mk", "Macedonian"},
};

// Names the parser can cut from the front of an output. The first prefix match wins, so a name
// that begins with another listed name has to stand before it: "Malayalam" would have to precede
// "Malay".
constexpr std::string_view kOutputLanguages[] = {
    "English",    "Chinese",     "Japanese",   "Korean",     "Cantonese", "French",    "Spanish",
    "German",     "Italian",     "Portuguese", "Russian",    "Arabic",    "Hindi",     "Thai",
    "Vietnamese", "Indonesian",  "Malay",      "Turkish",    "Dutch",     "Polish",    "Swedish",
    "Norwegian",  "Danish",      "Finnish",    "Czech",      "Romanian",  "Hungarian", "Greek",
    "Hebrew",     "Ukrainian",   "Bulgarian",  "Croatian",   "Slovak",    "Slovenian", "Lithuanian",
    "Latvian",    "Estonian",    "Serbian",    "Tagalog",    "Persian",   "Urdu",      "Bengali",
    "Tamil",      "Telugu",      "Nepali",     "Khmer",      "Lao",       "Burmese",   "Kazakh",
    "Uzbek",      "Azerbaijani", "Georgian",   "Armenian",   "Swahili",   "Amharic",   "Catalan",
    "Galician",   "Basque",      "Afrikaans",  "Macedonian",
};

constexpr std::string_view kAsrText = "<asr_text>";

using murmur::base::trim_ascii;

// The search goes on at the spot just erased, so copies in a row all go. The text to remove must
// not be empty, because an empty string is found at every position and the loop would not end.
std::string remove_all(std::string s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos))
    s.erase(pos, what.size());
  return s;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Settings that cannot be loaded count as no hint, which leaves the language to the model.
std::optional<std::string> settings_hint() {
  auto s = settings_access().load();
  if (!s) return std::nullopt;
  return qwen3_language_hint(s->language);
}

// Any value that starts with "zh", such as "zh-TW", gives Chinese; everything else, including
// settings that cannot be loaded, gives English.
std::string fallback_language() {
  auto s = settings_access().load();
  if (!s) return "English";
  auto lang = trim_ascii(s->language);
  return lang.size() >= 2 && lang.starts_with("zh") ? "Chinese" : "English";
}

// Writes err_out only on failure, so the caller has to pass one that holds a value and test it
// before the text: an empty return can mean either an error or a chunk without speech.
std::string chunk_text(Qwen3AsrModel& model, std::span<const float> chunk,
                       const std::optional<std::string>& hint,
                       std::expected<std::string, std::string>& err_out) {
  auto raw = qwen3_asr_encode_decode(model, chunk, kMaxTokens, hint);
  if (!raw) {
    err_out = std::unexpected(raw.error());
    return {};
  }
  return std::string(trim_ascii(parse_qwen3_asr_output(*raw)));
}

}  // namespace

// Each full 100 frames give 13 tokens, and the remainder is halved three times, rounding up each
// time. For 250 frames that is 26 for the two hundreds, and 50 becomes 25, 13 and then 7, so 33 in
// all. The result must agree with the encoder's frame count, which encode_audio checks.
std::size_t qwen3_expected_audio_tokens(std::size_t t) {
  const auto half_up = [](std::size_t x) { return x - x / 2; };
  return 13 * (t / 100) + half_up(half_up(half_up(t % 100)));
}

// Writes one pad per audio feature frame, in a single run, because prefill passes on only the
// index of the first. There are 9 ids before the pads and 6 after, so 33 frames without a hint
// make 48 ids with the pads at 9 to 41.
std::vector<std::int64_t> build_qwen3_prompt(
    const SpecialTokens& st, std::size_t n,
    const std::optional<std::vector<std::int64_t>>& hint_ids) {
  std::vector<std::int64_t> p{st.im_start_token_id, 9125, 198, st.im_end_token_id,     198,
                              st.im_start_token_id, 882,  198, st.audio_start_token_id};
  p.insert(p.end(), n, st.audio_pad_token_id);
  p.insert(p.end(),
           {st.audio_end_token_id, st.im_end_token_id, 198, st.im_start_token_id, 77091, 198});
  // A hint writes the start of the answer in advance, up to and including the text marker, so the
  // model goes straight on with the transcript. Without it the model has to produce the marker
  // itself, which generated_text checks.
  if (hint_ids) {
    p.push_back(11528);
    p.insert(p.end(), hint_ids->begin(), hint_ids->end());
    p.push_back(st.asr_text_token_id);
  }
  return p;
}

std::optional<std::string> qwen3_language_hint(std::string_view language) {
  auto t = trim_ascii(language);
  if (t.empty()) return std::nullopt;
  // "auto" is accepted in any letter case and means no hint. The lower-casing covers ASCII letters
  // only and so does not depend on the locale.
  if (t.size() == 4) {
    std::string lower(t);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (lower == "auto") return std::nullopt;
  }
  // A two-character value that is not in the table falls through and comes back unchanged, as does
  // a name already written out, such as "German".
  if (t.size() == 2) {
    for (auto [code, name] : kCodes)
      if (code == t) return std::string(name);
  }
  if (t == "yue") return "Cantonese";
  if (t == "fil") return "Tagalog";
  if (t == "zh-CN" || t == "zh-TW" || t == "zh-Hans" || t == "zh-Hant") return "Chinese";
  return std::string(t);
}

std::string parse_qwen3_asr_output(std::string_view raw) {
  constexpr std::string_view kHeader = "language ";
  std::string result;
  if (!raw.starts_with(kHeader)) {
    result = std::string(raw);
  } else {
    auto rest = raw.substr(kHeader.size());
    // The first newline ends the header whatever precedes it, so "language Klingon\nhello" gives
    // "hello" although that name is not in the table.
    if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
      result = std::string(rest.substr(nl + 1));
    } else if (rest.starts_with(kAsrText)) {
      result = std::string(rest.substr(kAsrText.size()));
    } else {
      bool found = false;
      // Needed because generated_text has already removed the marker, which can leave name and
      // transcript joined: "language Englishhello" becomes "hello".
      for (auto name : kOutputLanguages) {
        if (rest.starts_with(name)) {
          result = std::string(rest.substr(name.size()));
          found = true;
          break;
        }
      }
      // With no known name there is no telling where the header ends, so only the leading
      // "language " is dropped and the rest is kept rather than risk losing speech.
      if (!found) {
        log::warn(
            kLogTarget,
            "Qwen3-ASR: unrecognised language prefix with no newline separator; raw output kept");
        result = std::string(rest);
      }
    }
  }
  return remove_all(std::move(result), kAsrText);
}

// Picks the highest score in the last position, since only that one predicts the next token. On a
// tie the lowest index wins, because the comparison is strict. NaN never compares greater and is
// passed over; if nothing beats minus infinity the result is 0.
std::expected<std::int64_t, std::string> qwen3_argmax_last_logits(const onnx::Tensor& logits) {
  const auto shape = logits.shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1)
    return std::unexpected(
        fmt::format("argmax: expected logits shape [1, T>=1, vocab], got {}", shape_text(shape)));
  auto view = logits.f32_view();
  if (!view) return std::unexpected(view.error().message);
  const auto v = static_cast<std::size_t>(shape[2]);
  const auto t = static_cast<std::size_t>(shape[1]);
  // Must come before the pointer arithmetic below. For shape [1, 3, 5] the last row is elements 10
  // to 14, so at least 15 values are needed.
  if (view->size() < t * v)
    return std::unexpected("argmax: logits tensor is shorter than its shape");
  const float* last = view->data() + (t - 1) * v;
  float best = -std::numeric_limits<float>::infinity();
  std::int64_t idx = 0;
  for (std::size_t i = 0; i < v; ++i) {
    if (last[i] > best) {
      best = last[i];
      idx = static_cast<std::int64_t>(i);
    }
  }
  return idx;
}

namespace {

// The encoder's audio features for a log-mel spectrogram, checked to hold `n_audio` frames.
std::expected<onnx::Tensor, std::string> encode_audio(Qwen3AsrModel& model, const LogMel& mel,
                                                      std::size_t n_audio) {
  auto mel_t = onnx::Tensor::f32(
      mel.data, {1, static_cast<std::int64_t>(kMels), static_cast<std::int64_t>(mel.frames)});
  if (!mel_t) return std::unexpected("mel tensor: " + mel_t.error().message);
  auto enc = model.encoder.run({{"mel", &*mel_t}}, {"audio_features"});
  if (!enc) return std::unexpected("Qwen3-ASR encoder inference failed: " + enc.error().message);
  auto features = enc->take("audio_features");
  if (!features) return std::unexpected("Missing 'audio_features' output");
  if (features->element_type() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return std::unexpected("extract audio_features: expected float32, got " +
                           onnx::element_type_name(features->element_type()));
  const auto fshape = features->shape();
  if (fshape.size() != 3)
    return std::unexpected(fmt::format("expected 3D audio_features, got {}", shape_text(fshape)));
  // The prompt is built with n_audio pads, so another frame count would leave features and pads
  // out of step.
  if (fshape[1] != static_cast<std::int64_t>(n_audio))
    return std::unexpected(
        fmt::format("Qwen3-ASR encoder produced {} frames, expected {} (mel_frames={})", fshape[1],
                    n_audio, mel.frames));
  return std::move(*features);
}

// The token ids of a language hint, encoded once per language and kept in the model's cache.
std::optional<std::vector<std::int64_t>> hint_token_ids(Qwen3AsrModel& model,
                                                        const std::optional<std::string>& hint) {
  if (!hint) return std::nullopt;
  // The key is the hint itself, without the space put in front for encoding. A miss writes to the
  // shared model below, one reason for holding the handle's mutex.
  if (auto it = model.language_prompt_cache.find(*hint); it != model.language_prompt_cache.end())
    return it->second;
  const auto ids = model.tokenizer.encode(" " + *hint, false);
  std::vector<std::int64_t> list(ids.begin(), ids.end());
  log::info(kModelLogTarget, "Qwen3-ASR: language hint {} -> [{}]", *hint, fmt::join(list, ", "));
  model.language_prompt_cache[*hint] = list;
  return list;
}

// A decoder pass's result: the most likely next token and the keys and values so far.
struct DecoderStep {
  // This token has been chosen but is not yet covered by the keys and values; decode_step feeds it
  // in to get the one after it.
  std::int64_t token;
  onnx::Tensor keys, values;
};

// Reads a decoder run's outputs; `stage` names the run ("decoder_init" or "decoder_step") and
// `logits_what` its logits in the element-type error.
std::expected<DecoderStep, std::string> read_decoder_outputs(onnx::Outputs& out,
                                                             std::string_view stage,
                                                             std::string_view logits_what) {
  const onnx::Tensor* logits = out.find("logits");
  if (!logits) return std::unexpected(fmt::format("Missing 'logits' from {}", stage));
  if (logits->element_type() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return std::unexpected(fmt::format("extract {} logits: expected float32, got ", logits_what) +
                           onnx::element_type_name(logits->element_type()));
  auto token = qwen3_argmax_last_logits(*logits);
  if (!token) return std::unexpected(token.error());
  // Keys and values are taken out of the outputs because the next pass needs them after this run's
  // outputs are gone; the logits are finished with once the token is picked.
  auto keys = out.take("present_keys");
  if (!keys) return std::unexpected(fmt::format("Missing 'present_keys' from {}", stage));
  auto values = out.take("present_values");
  if (!values) return std::unexpected(fmt::format("Missing 'present_values' from {}", stage));
  return DecoderStep{*token, std::move(*keys), std::move(*values)};
}

// The prompt's pass: every prompt token with the audio features in place of its audio pads.
std::expected<DecoderStep, std::string> prefill(Qwen3AsrModel& model,
                                                const std::vector<std::int64_t>& prompt,
                                                onnx::Tensor& features) {
  const auto& st = model.config.special_tokens;
  const auto L = static_cast<std::int64_t>(prompt.size());
  const auto off = std::find(prompt.begin(), prompt.end(), st.audio_pad_token_id);
  if (off == prompt.end()) return std::unexpected("No audio_pad tokens in prompt");
  const std::int64_t audio_offset = off - prompt.begin();
  // Positions run from 0 to the prompt length minus 1, so the first generated token belongs at the
  // prompt length, where qwen3_asr_encode_decode starts counting.
  std::vector<std::int64_t> positions(prompt.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int64_t>(i);

  auto ids_t = onnx::Tensor::i64(prompt, {1, L});
  if (!ids_t) return std::unexpected(ids_t.error().message);
  auto pos_t = onnx::Tensor::i64(positions, {1, L});
  if (!pos_t) return std::unexpected(pos_t.error().message);
  auto off_t = onnx::Tensor::i64(std::span<const std::int64_t>(&audio_offset, 1), {1});
  if (!off_t) return std::unexpected(off_t.error().message);
  auto pre = model.decoder_init.run({{"input_ids", &*ids_t},
                                     {"position_ids", &*pos_t},
                                     {"audio_features", &features},
                                     {"audio_offset", &*off_t}},
                                    {"logits", "present_keys", "present_values"});
  if (!pre)
    return std::unexpected("Qwen3-ASR decoder_init inference failed: " + pre.error().message);
  return read_decoder_outputs(*pre, "decoder_init", "prefill");
}

// One generated token's pass at `position`, its embedding looked up in the model's table.
std::expected<DecoderStep, std::string> decode_step(Qwen3AsrModel& model, DecoderStep& last,
                                                    std::int64_t position) {
  const auto& table = model.embed_tokens;
  const auto hidden = static_cast<std::int64_t>(table.cols);
  const std::int64_t t = last.token;
  // The id comes from the logits' width, which nothing here ties to the table's row count, so it
  // is checked before it serves as a row index.
  if (t < 0 || static_cast<std::uint64_t>(t) >= table.rows)
    return std::unexpected(fmt::format("decoder produced out-of-range token ID {}", t));
  auto emb = onnx::Tensor::f32(table.row(static_cast<std::size_t>(t)), {1, 1, hidden});
  if (!emb) return std::unexpected(emb.error().message);
  auto pos = onnx::Tensor::i64(std::span<const std::int64_t>(&position, 1), {1, 1});
  if (!pos) return std::unexpected(pos.error().message);
  auto out = model.decoder_step.run({{"input_embeds", &*emb},
                                     {"position_ids", &*pos},
                                     {"past_keys", &last.keys},
                                     {"past_values", &last.values}},
                                    {"logits", "present_keys", "present_values"});
  if (!out)
    return std::unexpected("Qwen3-ASR decoder_step inference failed: " + out.error().message);
  return read_decoder_outputs(*out, "decoder_step", "step");
}

// The text of the generated ids; an output that never opened its text (no <asr_text> token,
// without a hint that puts one in the prompt) transcribes as nothing.
std::string generated_text(Qwen3AsrModel& model, const std::vector<std::int64_t>& generated,
                           bool limit, std::size_t max_tokens,
                           const std::optional<std::string>& hint) {
  const auto& st = model.config.special_tokens;
  // An output cut off at the limit skips the marker test below, so its partial text is still
  // returned.
  if (limit) {
    log::warn(kModelLogTarget, "Qwen3-ASR: max_tokens ({}) reached without EOS", max_tokens);
  } else if (!hint && std::find(generated.begin(), generated.end(), st.asr_text_token_id) ==
                          generated.end()) {
    log::warn(kModelLogTarget,
              "Qwen3-ASR: no <asr_text> token in {} output tokens; returning empty transcription",
              generated.size());
    return std::string();
  }
  // Ids outside the 32-bit range cannot name a token; the detokeniser ignores unknown ids.
  std::vector<std::uint32_t> ids;
  ids.reserve(generated.size());
  for (auto g : generated)
    if (g >= 0 && g <= std::numeric_limits<std::uint32_t>::max())
      ids.push_back(static_cast<std::uint32_t>(g));
  // Any marker the detokeniser still writes out is removed here, so the header parser gets text
  // without it.
  return remove_all(model.tokenizer.decode(ids, true), kAsrText);
}

}  // namespace

// Decodes one chunk greedily and returns the raw text, language header included; chunk_text does
// the stripping. Any failing stage ends the call with its error, and tokens generated so far are
// dropped.
std::expected<std::string, std::string> qwen3_asr_encode_decode(
    Qwen3AsrModel& model, std::span<const float> samples, std::size_t max_tokens,
    const std::optional<std::string>& hint) {
  const LogMel mel = compute_qwen3_log_mel(samples);
  const std::size_t n_audio = qwen3_expected_audio_tokens(mel.frames);
  // Audio too short for a single feature frame is an empty transcript, not an error, and the model
  // is not run.
  if (n_audio == 0) return std::string();
  const auto& st = model.config.special_tokens;
  auto features = encode_audio(model, mel, n_audio);
  if (!features) return std::unexpected(features.error());
  const auto prompt = build_qwen3_prompt(st, n_audio, hint_token_ids(model, hint));
  auto step = prefill(model, prompt, *features);
  if (!step) return std::unexpected(step.error());

  // The prompt pass has already chosen a token, so the list is never empty and back() is valid
  // from the first test on. It also means that one token comes out even when max_tokens is 0.
  std::vector<std::int64_t> generated{step->token};
  auto position = static_cast<std::int64_t>(prompt.size());
  bool limit = false;
  const auto is_eos = [&](std::int64_t t) {
    return std::find(st.eos_token_ids.begin(), st.eos_token_ids.end(), t) != st.eos_token_ids.end();
  };
  // The end token is tested before the limit, so an end token that arrives as the last permitted
  // one does not count as cut off. With max_tokens 4 there are at most three decoder steps after
  // the prompt pass.
  while (!is_eos(generated.back())) {
    if (generated.size() >= max_tokens) {
      limit = true;
      break;
    }
    // decode_step reads the old keys and values through *step and returns before the assignment
    // replaces them. The position must grow by one with each token fed in.
    step = decode_step(model, *step, position);
    if (!step) return std::unexpected(step.error());
    generated.push_back(step->token);
    ++position;
  }
  return generated_text(model, generated, limit, max_tokens, hint);
}

std::expected<std::string, std::string> qwen3_asr_decode_task(std::vector<float> samples,
                                                              const Qwen3ModelHandle& handle) {
  // Held for the whole recording, so other users of this model wait until every chunk is done.
  std::lock_guard lock(handle->mutex);
  Qwen3AsrModel& model = handle->model;
  // Read once, so a settings change during a long recording does not give its chunks different
  // hints.
  const auto hint = settings_hint();
  std::vector<std::string> texts;
  std::span<const float> all(samples);
  // Chunks follow one another without overlap and the last may be shorter: two and a half chunks'
  // worth of samples gives three passes. Without samples the loop does not run and the result is
  // empty.
  for (std::size_t i = 0; i < all.size(); i += kChunkSamples) {
    const auto chunk = all.subspan(i, std::min(kChunkSamples, all.size() - i));
    std::expected<std::string, std::string> err{};
    std::string text = chunk_text(model, chunk, hint, err);
    if (!err) return std::unexpected(err.error());
    // Only a chunk decoded without a hint gets a second try, and only one. The fallback language
    // puts the text marker into the prompt, so the retry cannot come back empty for want of that
    // marker. With a hint, an empty text is taken as it is.
    if (!hint && text.empty()) {
      const auto fallback = fallback_language();
      log::warn(kLogTarget,
                "Qwen3-ASR: auto-language decode returned empty for a {:.1f}s chunk; retrying with "
                "fallback language {}",
                static_cast<float>(chunk.size()) / 16000.0f, fallback);
      text = chunk_text(model, chunk, fallback, err);
      if (!err) return std::unexpected(err.error());
    }
    // Empty texts are left out so that the join does not put two spaces in a row.
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return fmt::format("{}", fmt::join(texts, " "));
}

// Loads the model on the calling thread and hands only the decoding to the blocking pool, then
// waits for it, so the caller is blocked throughout.
std::expected<std::string, std::string> qwen3_asr_transcribe(const std::string& model_id,
                                                             std::vector<float> samples) {
  auto handle = load_qwen3_asr_model(model_id);
  if (!handle) return std::unexpected(handle.error().message);
  auto job = runtime::spawn_blocking([h = *handle, s = std::move(samples)]() mutable {
    return qwen3_asr_decode_task(std::move(s), h);
  });
  auto joined = job.join();
  // There are two layers of failure: this one is the job itself failing, while a decoding error
  // travels inside the joined value returned below.
  if (!joined) return std::unexpected(joined.error());
  return *joined;
}

Qwen3PreloadHooks qwen3_preload_hooks() {
  Qwen3PreloadHooks hooks;
  hooks.load = [](const std::string& id) -> std::expected<void, std::string> {
    auto h = load_qwen3_asr_model(id);
    if (!h) return std::unexpected(h.error().message);
    return {};
  };
  hooks.warm_up = [](const std::vector<float>& samples,
                     std::size_t max_tokens) -> std::expected<std::string, std::string> {
    // Uses whatever model is resident instead of loading one, so a model unloaded since the load
    // hook ran is an error here, which the preload task reports as a warning.
    auto h = qwen3_model_cache().current();
    if (!h) return std::unexpected("Qwen3-ASR model is not loaded");
    std::lock_guard lock(h->mutex);
    return qwen3_asr_encode_decode(h->model, samples, max_tokens, std::nullopt);
  };
  return hooks;
}

std::expected<void, TranscriptionError> qwen3_engine_load(const std::string& model_id) {
  auto h = load_qwen3_asr_model(model_id);
  if (!h) return std::unexpected(h.error());
  return {};
}

// Unlike qwen3_asr_transcribe, this decodes on the calling thread, so it belongs on one that may
// block for the length of a transcription.
TranscribeResult qwen3_engine_decode(const std::string& model_id, std::vector<float> samples) {
  auto h = load_qwen3_asr_model(model_id);
  if (!h) return std::unexpected(h.error());
  return qwen3_asr_decode_task(std::move(samples), *h);
}

std::expected<void, std::string> qwen3_engine_preload(const std::string& model_id) {
  return qwen3_preload_task(model_id, qwen3_preload_hooks());
}

void qwen3_engine_unload() { qwen3_model_cache().clear(); }

}  // namespace murmurline::transcription::qwen3_asr
