/*
 * Transcribes speech piece by piece: samples gather in a rolling buffer, the buffer becomes
 * log-mel features, overlapping windows of frames pass through the encoder, and a greedy search
 * turns each encoder frame into text. The model object carries the state between calls: the audio,
 * the encoder caches, the decoder states with the last token, and the count of samples not yet
 * fed. Pieces must therefore arrive in order, one call at a time per model. The closing call
 * resets that state whether it succeeded or not.
 */
#include "transcription/parakeet/eou.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "transcription/parakeet/decoder_joint.hpp"
#include "transcription/parakeet/fft.hpp"

namespace murmurline::transcription::parakeet {

namespace fs = std::filesystem;

namespace {

// A 512-point transform gives 257 bins. Its first 400 points hold windowed audio, and frames start
// 160 samples apart.
constexpr std::size_t kFft = 512, kWin = 400, kHop = 160, kPad = 256, kMels = 128,
                      kBins = kFft / 2 + 1;
constexpr std::size_t kStateSize = 640;

std::string shape_text(const std::vector<std::int64_t>& s) {
  return fmt::format("[{}]", fmt::join(s, ", "));
}

// Multiplies the first `dims` sizes. A negative size counts as 0, since the cast would otherwise
// turn it into a huge number.
std::size_t product(const std::vector<std::int64_t>& shape, std::size_t dims) {
  std::size_t p = 1;
  for (std::size_t i = 0; i < dims && i < shape.size(); ++i)
    p *= static_cast<std::size_t>(std::max<std::int64_t>(shape[i], 0));
  return p;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::vector<float> parakeet_eou_hann_window() {
  std::vector<float> w(kWin);
  // Dividing by 399, one less than the length, makes the window symmetric: 0 at both ends and
  // close to 1 at samples 199 and 200.
  for (std::size_t n = 0; n < kWin; ++n)
    w[n] = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(n) / 399.0f);
  return w;
}

std::vector<float> parakeet_eou_mel_filterbank() {
  // 128 triangles need 130 edges because neighbours share them: filter m rises from edge m to m +
  // 1 and falls to m + 2.
  std::vector<float> edges(kMels + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // Edges are evenly spaced in mel and turned back into hertz; i = 129 gives 2840.0232 mel,
    // about 8000 Hz, where the last bin lies.
    const float mel = static_cast<float>(i) * 2840.0232f / 129.0f;
    edges[i] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
  }
  std::vector<float> bins(kBins);
  for (std::size_t k = 0; k < kBins; ++k) bins[k] = static_cast<float>(k) * 31.25f;
  bins[kBins - 1] = 8000.0f;
  std::vector<float> fb(kMels * kBins, 0.0f);
  for (std::size_t m = 0; m < kMels; ++m) {
    const float lo = edges[m], c = edges[m + 1], hi = edges[m + 2];
    // Scaling by 2 / width gives each triangle an area of 1, so the wide high filters do not
    // outweigh the narrow low ones.
    const float norm = 2.0f / (hi - lo);
    for (std::size_t k = 0; k < kBins; ++k) {
      const float b = bins[k];
      float w = 0.0f;
      if (lo <= b && b <= c) {
        w = (b - lo) / (c - lo);
      } else if (c < b && b <= hi) {
        w = (hi - b) / (hi - c);
      }
      fb[m * kBins + k] = w * norm;
    }
  }
  return fb;
}

// Buffers are sized from their shapes, 17 x 1 x 512 x 8 giving 69,632 floats, so data and shape
// agree from the start. The encoder's outputs later replace both together.
EouCaches parakeet_eou_init_caches() {
  EouCaches c;
  c.last_channel_shape = {17, 1, 70, 512};
  c.last_channel.assign(product(c.last_channel_shape, 4), 0.0f);
  c.last_time_shape = {17, 1, 512, 8};
  c.last_time.assign(product(c.last_time_shape, 4), 0.0f);
  c.last_channel_len_shape = {1};
  c.last_channel_len = {0};
  return c;
}

// Makes the decoder forget what it has said but leaves the audio and the encoder caches alone. The
// blank id stands for "no symbol yet", so blank_id must be set before this runs.
void parakeet_eou_reset_state(ParakeetEouModel& m) {
  m.state_h.assign(kStateSize, 0.0f);
  m.state_c.assign(kStateSize, 0.0f);
  m.last_token = static_cast<std::int32_t>(m.blank_id);
}

// Clearing stream_started makes the next run cover the whole buffer again.
void parakeet_eou_reset_stream(ParakeetEouModel& m) {
  m.audio_buffer.clear();
  m.caches = parakeet_eou_init_caches();
  parakeet_eou_reset_state(m);
  m.unfed_samples = 0;
  m.stream_started = false;
}

std::string append_eou_marker(std::string text) { return text + EOU_MARKER; }

ParakeetResult<ParakeetEouModel> ParakeetEouModel::from_pretrained(
    const fs::path& dir, const ParakeetSessionConfig& config) {
  auto tok = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tok)
    return std::unexpected(ParakeetError::config("Failed to load tokenizer: " + tok.error()));
  const std::uint32_t eou_id = tok->token_to_id("<EOU>").value_or(1024);
  const auto vocab = static_cast<std::int32_t>(tok->vocab_size(true));
  // The blank is the last vocabulary entry, so 1027 entries give 1026. With 1000 entries or fewer
  // the fixed 1026 is used. The signed type keeps an empty vocabulary at -1 instead of wrapping
  // round.
  const std::uint32_t blank_id = vocab - 1 >= 1000 ? static_cast<std::uint32_t>(vocab - 1) : 1026;
  // Both files are looked for before either is opened, so a missing decoder is reported without
  // first loading the encoder.
  if (!path_exists(dir / "encoder.onnx") || !path_exists(dir / "decoder_joint.onnx"))
    return std::unexpected(ParakeetError::missing(fmt::format(
        "Missing ONNX files in {}. Expected encoder.onnx and decoder_joint.onnx", dir.string())));
  auto encoder = parakeet_open_session(dir / "encoder.onnx", config);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = parakeet_open_session(dir / "decoder_joint.onnx", config);
  if (!decoder) return std::unexpected(decoder.error());
  ParakeetEouModel m{std::move(*tok), std::move(*encoder), std::move(*decoder)};
  m.blank_id = blank_id;
  m.eou_id = eou_id;
  m.hann_window = parakeet_eou_hann_window();
  m.mel_filterbank = parakeet_eou_mel_filterbank();
  // Comes last because the reset copies blank_id into last_token.
  parakeet_eou_reset_stream(m);
  return m;
}

ParakeetResult<FeatureMatrix> compute_eou_features(std::span<const float> hann,
                                                   std::span<const float> fb,
                                                   const std::deque<float>& samples) {
  // The loops below index both tables by these fixed sizes, so other lengths are refused.
  if (hann.size() != kWin || fb.size() != kMels * kBins)
    return std::unexpected(ParakeetError::config("invalid front-end tables"));
  const std::size_t n = samples.size();
  std::vector<float> padded(n + 2 * kPad, 0.0f);
  float prev = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
    // Pre-emphasis takes 0.97 of the previous sample away: 0.5 after 0.5 leaves 0.015. `prev` must
    // keep the unfiltered value. Non-finite samples were set to 0 above, as one of them would
    // spoil each frame that contains it.
    padded[kPad + i] = i == 0 ? x : x - 0.97f * prev;
    prev = x;
  }
  // 16000 samples are padded to 16512, giving (16512 - 400) / 160 + 1 = 101 frames. The padding
  // alone is longer than a window, so the subtraction cannot wrap, and an empty buffer gives one
  // frame.
  const std::size_t frames = (padded.size() - kWin) / kHop + 1;
  auto fft = RealFft::create(static_cast<int>(kFft));
  if (!fft) return std::unexpected(ParakeetError::audio("FFT failed: " + fft.error()));
  FeatureMatrix out{kMels, frames, FeatureBuffer(kMels * frames)};
  std::vector<float> frame(kFft, 0.0f), power(kBins);
  std::vector<std::complex<float>> spec(kBins);
  const float eps = 5.9604645e-8f;
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = padded.data() + t * kHop;
    for (std::size_t j = 0; j < kWin; ++j) frame[j] = src[j] * hann[j];
    std::fill(frame.begin() + kWin, frame.end(), 0.0f);
    fft->forward(frame, spec);
    for (std::size_t k = 0; k < kBins; ++k) {
      const float p = spec[k].real() * spec[k].real() + spec[k].imag() * spec[k].imag();
      // Finite parts can still overflow when squared; such a bin counts as 0.
      power[k] = std::isfinite(p) ? p : 0.0f;
    }
    for (std::size_t m = 0; m < kMels; ++m) {
      const float* w = fb.data() + m * kBins;
      float acc = 0.0f;
      for (std::size_t k = 0; k < kBins; ++k)
        if (w[k] != 0.0f) acc += w[k] * power[k];
      if (std::isnan(acc)) acc = 0.0f;
      // Stored one mel row after another. The small offset keeps the logarithm finite in silence,
      // where the value is about -16.6.
      out.data[m * frames + t] = std::log(std::max(acc, 0.0f) + eps);
    }
  }
  return out;
}

namespace {

// Strictly greater wins, ties keep the earlier index; 0 when nothing is finite.
std::int32_t argmax_finite(std::span<const float> v) {
  float best = -std::numeric_limits<float>::infinity();
  std::int32_t idx = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isfinite(v[i]) && v[i] > best) {
      best = v[i];
      idx = static_cast<std::int32_t>(i);
    }
  }
  return idx;
}

// A copy of the encoder's output, so that it outlives the session result it came from.
struct EncoderStep {
  std::vector<float> outputs;  // [A, B, F]
  std::int64_t a = 0, b = 0, f = 0;
};

// Feeds frames [begin, end) to the encoder and moves its caches forward. The caches are written
// only after all outputs have passed their checks, so a failed step leaves them as they were.
// Steps must run in time order, because each starts from the caches the last one left.
ParakeetResult<EncoderStep> run_encoder(ParakeetEouModel& m, const FeatureMatrix& feats,
                                        std::size_t begin, std::size_t end) {
  const std::size_t n = end - begin;
  // Rows are feats.frames long in the source but n long here, so the window has to be copied row
  // by row.
  std::vector<float> window(kMels * n);
  for (std::size_t mel = 0; mel < kMels; ++mel)
    for (std::size_t t = 0; t < n; ++t)
      window[mel * n + t] = feats.data[mel * feats.frames + begin + t];
  const auto n64 = static_cast<std::int64_t>(n);
  auto audio = onnx::Tensor::f32(window, {1, static_cast<std::int64_t>(kMels), n64});
  auto length = onnx::Tensor::i64(std::span(&n64, 1), {1});
  auto c1 = onnx::Tensor::f32(m.caches.last_channel, m.caches.last_channel_shape);
  auto c2 = onnx::Tensor::f32(m.caches.last_time, m.caches.last_time_shape);
  auto c3 = onnx::Tensor::i64(m.caches.last_channel_len, m.caches.last_channel_len_shape);
  for (const auto* t : {&audio, &length, &c1, &c2, &c3})
    if (!*t) return std::unexpected(from_onnx(t->error()));
  auto out = m.encoder.run(
      {{"audio_signal", &*audio},
       {"length", &*length},
       {"cache_last_channel", &*c1},
       {"cache_last_time", &*c2},
       {"cache_last_channel_len", &*c3}},
      {"outputs", "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len"});
  if (!out) return std::unexpected(from_onnx(out.error()));

  EncoderStep step;
  auto enc = out->at(0).f32_view();
  if (!enc)
    return std::unexpected(
        ParakeetError::model("Failed to extract encoder output: " + enc.error().message));
  const auto enc_shape = out->at(0).shape();
  // search() indexes the values by these three sizes, so their product must equal the number of
  // values.
  if (enc_shape.size() < 3 || product(enc_shape, 3) != enc->size())
    return std::unexpected(ParakeetError::model("Failed to reshape encoder output: shape " +
                                                shape_text(enc_shape) +
                                                " does not give [A, B, F]"));
  step.a = enc_shape[0], step.b = enc_shape[1], step.f = enc_shape[2];
  step.outputs.assign(enc->begin(), enc->end());

  auto ch = out->at(1).f32_view();
  if (!ch)
    return std::unexpected(
        ParakeetError::model("Failed to extract cache_last_channel: " + ch.error().message));
  auto tm = out->at(2).f32_view();
  if (!tm)
    return std::unexpected(
        ParakeetError::model("Failed to extract cache_last_time: " + tm.error().message));
  auto len = out->at(3).to_i64();
  // int64 is required because the value goes back in as an int64 tensor at the next step.
  if (!len || out->at(3).element_type() != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
    return std::unexpected(
        ParakeetError::model("Failed to extract cache_len: " +
                             (len ? std::string("expected int64") : len.error().message)));
  const auto ch_shape = out->at(1).shape(), tm_shape = out->at(2).shape(),
             len_shape = out->at(3).shape();
  if (ch_shape.size() != 4 || product(ch_shape, 4) != ch->size())
    return std::unexpected(ParakeetError::model("Failed to reshape cache_last_channel: shape " +
                                                shape_text(ch_shape)));
  if (tm_shape.size() != 4 || product(tm_shape, 4) != tm->size())
    return std::unexpected(
        ParakeetError::model("Failed to reshape cache_last_time: shape " + shape_text(tm_shape)));
  if (len_shape.empty() ||
      static_cast<std::size_t>(std::max<std::int64_t>(len_shape[0], 0)) != len->size())
    return std::unexpected(
        ParakeetError::model("Failed to reshape cache_len: shape " + shape_text(len_shape)));
  m.caches.last_channel.assign(ch->begin(), ch->end());
  m.caches.last_channel_shape = ch_shape;
  m.caches.last_time.assign(tm->begin(), tm->end());
  m.caches.last_time_shape = tm_shape;
  m.caches.last_channel_len = std::move(*len);
  m.caches.last_channel_len_shape = {len_shape[0]};
  return step;
}

// Greedy search over the frames of one encoder step. Returns true when a closing call
// met the end of the utterance (the text then ends with the marker).
ParakeetResult<bool> search(ParakeetEouModel& m, const EncoderStep& enc, bool is_final,
                            std::string& text) {
  const std::size_t vocab = m.tokenizer.vocab_size(true);
  const auto a = static_cast<std::size_t>(enc.a), b = static_cast<std::size_t>(enc.b),
             f = static_cast<std::size_t>(enc.f);
  std::vector<float> frame(a * b);
  for (std::size_t i = 0; i < f; ++i) {
    // Gathers column i: value r of frame i lies at r * f + i, because the frames are the last
    // axis.
    for (std::size_t r = 0; r < a * b; ++r) frame[r] = enc.outputs[r * f + i];
    // One frame may yield several symbols; the limit stops a network that never answers with a
    // blank.
    for (int symbols = 0; symbols < EOU_MAX_SYMBOLS_PER_FRAME;) {
      auto x = onnx::Tensor::f32(frame, {enc.a, enc.b, 1});
      if (!x) return std::unexpected(from_onnx(x.error()));
      const std::vector<std::int64_t> state_shape = {1, 1, static_cast<std::int64_t>(kStateSize)};
      auto out = run_decoder_joint(m.decoder_joint, *x, m.last_token, {m.state_h, state_shape},
                                   {m.state_c, state_shape});
      if (!out) return std::unexpected(out.error());
      auto logits = out->at(0).f32_view();
      if (!logits)
        return std::unexpected(
            ParakeetError::model("Failed to extract logits: " + logits.error().message));
      auto h = out->at(1).f32_view();
      if (!h)
        return std::unexpected(
            ParakeetError::model("Failed to extract state h: " + h.error().message));
      auto c = out->at(2).f32_view();
      if (!c)
        return std::unexpected(
            ParakeetError::model("Failed to extract state c: " + c.error().message));
      const auto lshape = out->at(0).shape();
      // The fourth size must account for all values, so that an index into the logits is directly
      // a token id.
      if (lshape.size() < 4 ||
          static_cast<std::size_t>(std::max<std::int64_t>(lshape[3], 0)) != logits->size())
        return std::unexpected(
            ParakeetError::model("Reshape logits failed: shape " + shape_text(lshape)));
      if (h->size() != kStateSize)
        return std::unexpected(
            ParakeetError::model(fmt::format("Reshape state h failed: {} values", h->size())));
      if (c->size() != kStateSize)
        return std::unexpected(
            ParakeetError::model(fmt::format("Reshape state c failed: {} values", c->size())));

      const std::int32_t token = argmax_finite(*logits);
      // A blank moves on to the next frame with states and last token untouched. Token 0 does the
      // same, which also covers logits without a finite value, since argmax_finite then answers 0.
      if (token == 0 || static_cast<std::uint32_t>(token) == m.blank_id) break;
      if (static_cast<std::uint32_t>(token) == m.eou_id) {
        // Before the closing call the end sign only finishes this frame, and the decoder keeps its
        // states.
        if (!is_final) break;
        parakeet_eou_reset_state(m);
        text = append_eou_marker(std::move(text));
        return true;
      }
      if (static_cast<std::size_t>(token) >= vocab) break;
      // States and token advance together, and only for an emitted symbol, so the next step
      // continues from what was really said.
      m.state_h.assign(h->begin(), h->end());
      m.state_c.assign(c->begin(), c->end());
      m.last_token = token;
      const std::uint32_t id = static_cast<std::uint32_t>(token);
      text += m.tokenizer.decode(std::span(&id, 1), true);
      ++symbols;
    }
  }
  return false;
}

ParakeetResult<std::string> run_chunk(ParakeetEouModel& m, std::span<const float> samples,
                                      bool is_final) {
  m.audio_buffer.insert(m.audio_buffer.end(), samples.begin(), samples.end());
  while (m.audio_buffer.size() > m.max_buffer_samples) m.audio_buffer.pop_front();
  // Samples pushed out of the buffer no longer count as waiting, hence the upper bound.
  m.unfed_samples = std::min(m.unfed_samples + samples.size(), m.audio_buffer.size());
  // Pieces wait for a second of audio. The closing call runs whenever there is audio the
  // encoder has not seen (a short recording, or a tail), and never feeds audio twice.
  if (is_final ? m.unfed_samples == 0 : m.audio_buffer.size() < PARAKEET_MIN_BUFFER)
    return std::string();

  auto feats = compute_eou_features(m.hann_window, m.mel_filterbank, m.audio_buffer);
  if (!feats) return std::unexpected(feats.error());
  // Features are computed for the whole buffer, but only the newest frames are fresh once a
  // recording is under way: 4000 unfed samples give (4000 + 159) / 160 = 25 of them.
  const std::size_t total = feats->frames;
  // The first run of a recording covers the whole buffer, so its first second is heard.
  const std::size_t fresh =
      m.stream_started ? std::min(total, (m.unfed_samples + kHop - 1) / kHop) : total;
  m.unfed_samples = 0;
  m.stream_started = true;

  // Steps of 25 frames ending at the newest frame and every 16 frames before it, until the
  // fresh frames are covered; a leftover step shorter than 9 frames joins the next one.
  std::vector<std::size_t> ends;
  // With 101 frames, all fresh, the ends are 101, 85, 69, 53, 37, 21 and 5.
  for (std::size_t end = total; end > total - fresh;
       end = end > EOU_NEW_FRAMES_PER_STEP ? end - EOU_NEW_FRAMES_PER_STEP : 0) {
    ends.push_back(end);
    if (end <= EOU_NEW_FRAMES_PER_STEP) break;
  }
  // In that example 5 is dropped, because the step ending at 21 starts at frame 0 and covers those
  // frames. A single end is kept however short it is.
  if (ends.size() > 1 && ends.back() < EOU_FRAMES_PER_STEP - EOU_NEW_FRAMES_PER_STEP)
    ends.pop_back();
  // Gathered from the newest back, but the caches and the decoder need the oldest first.
  std::reverse(ends.begin(), ends.end());

  std::string text;
  for (const std::size_t end : ends) {
    // Neighbouring steps share 9 frames: ends 85 and 101 give [60, 85) and [76, 101).
    const std::size_t begin = end > EOU_FRAMES_PER_STEP ? end - EOU_FRAMES_PER_STEP : 0;
    auto enc = run_encoder(m, *feats, begin, end);
    if (!enc) return std::unexpected(enc.error());
    auto done = search(m, *enc, is_final, text);
    if (!done) return std::unexpected(done.error());
    // The utterance has ended in the closing call, so later windows are not run.
    if (*done) break;
  }
  return text;
}

}  // namespace

ParakeetResult<std::string> parakeet_eou_transcribe_chunk(ParakeetEouModel& m,
                                                          std::span<const float> samples,
                                                          bool is_final) {
  auto text = run_chunk(m, samples, is_final);
  // Runs after a failure too, so that nothing of this recording reaches the next one.
  if (is_final) parakeet_eou_reset_stream(m);
  return text;
}

}  // namespace murmurline::transcription::parakeet
