// WAV reading and writing, sample-buffer conversions.
#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/samples.hpp"
#include "audio/wav_writer.hpp"
#include "support/testing.hpp"

namespace {
using namespace murmurline::audio;
using murmurline::testing::TempDir;
using murmurline::transcription::AudioInput;
using murmurline::transcription::Samples;
using murmurline::transcription::WavFile;

// Appends the low byte first, as RIFF requires: 0x4000 becomes the bytes 00 40.
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
// Same order for four bytes: 0xC0000000 becomes 00 00 00 C0.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Describes a fmt chunk. The defaults form a valid 16-bit mono PCM header at 16 kHz, so a test
// changes just the fields it wants to break. Negative `byte_rate` or `block_align` means "derive
// it", which leaves 0 usable as an explicit value.
struct Fmt {
  std::uint16_t tag = 1, channels = 1;
  std::uint32_t rate = 16000;
  std::int64_t byte_rate = -1;  // -1: consistent
  std::int32_t block_align = -1;
  std::uint16_t bits = 16;
  // Written as given and not tied to `extra`: a case that raises it to 20 must also supply 4 extra
  // bytes, or the reader would run into the next chunk.
  std::uint32_t chunk_len = 16;
  std::string extra;  // bytes after the first 16 of the chunk
};

// A RIFF/WAVE file with a fmt chunk (as described) and a data chunk.
std::string make_wav(const Fmt& f, const std::string& data, std::int64_t data_len = -1,
                     bool data_first = false) {
  std::string fmt_chunk = "fmt ";
  put32(fmt_chunk, f.chunk_len);
  put16(fmt_chunk, f.tag);
  put16(fmt_chunk, f.channels);
  put32(fmt_chunk, f.rate);
  // Derived by integer division: 2 channels of 16 bits give 4 bytes, but 12 bits in mono give only
  // 1. Odd widths therefore need an explicit alignment.
  std::uint16_t align = f.block_align >= 0 ? static_cast<std::uint16_t>(f.block_align)
                                           : static_cast<std::uint16_t>(f.channels * f.bits / 8);
  // Uses the alignment just chosen, so overriding `block_align` keeps the byte rate consistent
  // with it. The default header gives 2 * 16000 = 32000.
  put32(fmt_chunk, f.byte_rate >= 0 ? static_cast<std::uint32_t>(f.byte_rate) : align * f.rate);
  put16(fmt_chunk, align);
  put16(fmt_chunk, f.bits);
  fmt_chunk += f.extra;
  std::string data_chunk = "data";
  // A given `data_len` replaces the real size in the header only, which is how tests claim more
  // data than the file holds.
  put32(data_chunk, data_len >= 0 ? static_cast<std::uint32_t>(data_len)
                                  : static_cast<std::uint32_t>(data.size()));
  data_chunk += data;
  std::string body = "WAVE";
  body += "LIST";  // an unrelated chunk of odd length is skipped with its pad byte
  put32(body, 3);
  // The explicit length keeps the final zero, which is the pad byte; the chunk itself claims 3
  // bytes.
  body += std::string("abc\0", 4);
  body += data_first ? data_chunk + fmt_chunk : fmt_chunk + data_chunk;
  std::string out = "RIFF";
  // The RIFF size counts everything after this field, including the WAVE tag, so it is the file
  // size less 8.
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// Builds the 24 bytes that follow the first 16 of an extensible fmt chunk, 40 in total. The
// default `cb` of 22 counts what comes after it: 2 for the valid bits, 4 for the channel mask and
// 16 for the GUID. The GUID's first byte carries the format code: 1 for integer PCM, 3 for float.
std::string extensible(std::uint16_t valid_bits, std::uint8_t guid_kind, std::uint16_t cb = 22) {
  std::string e;
  put16(e, cb);
  put16(e, valid_bits);
  put32(e, 4);
  const std::uint8_t guid[16] = {guid_kind, 0, 0, 0,    0, 0,    0x10, 0,
                                 0x80,      0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  e.append(reinterpret_cast<const char*>(guid), 16);
  return e;
}

class WavFiles : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes) {
    // The counter gives each call its own name, so a file written earlier in the same test isn't
    // overwritten.
    auto p = dir_ / ("f" + std::to_string(n_++) + ".wav");
    murmurline::testing::write_text(p, bytes);
    return p;
  }
  // Sends the bytes through a real file and the public reader. The result is copied to a vector
  // because `in` ends with this call, and a returned view must not depend on it.
  std::expected<std::vector<float>, murmur_audio::AudioError> read(const std::string& bytes) {
    AudioInput in = WavFile{write(bytes)};
    auto r = samples::read_wav_mono_16k(in);
    if (!r) return std::unexpected(r.error());
    return r->to_vector();
  }
  TempDir dir_;
  int n_ = 0;
};

TEST_F(WavFiles, HeaderDefectsAreReportedInCheckOrder) {
  // Four zero bytes are two valid mono frames, so in the cases built by `with` the data gives no
  // cause for an error.
  const std::string pcm16(4, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  Fmt f;
  // Changes a copy of the default header, so no case inherits a defect from another.
  auto with = [&](auto change) {
    Fmt g = f;
    change(g);
    return make_wav(g, pcm16);
  };
  const std::string ill = "wav error: Ill-formed WAVE file: ";
  const std::string unsupported = "wav error: The wave format of the file is not supported.";
  std::vector<Case> cases = {
      {"no RIFF", "RIFX" + make_wav(f, pcm16).substr(4), ill + "no RIFF tag found"},
      {"no WAVE", make_wav(f, pcm16).replace(8, 4, "WAVX"), ill + "no WAVE tag found"},
      {"data first", make_wav(f, pcm16, -1, true), ill + "missing fmt chunk"},
      {"short fmt", with([](Fmt& g) { g.chunk_len = 14; }), ill + "invalid fmt chunk size"},
      {"zero channels", with([](Fmt& g) {
         g.channels = 0;
         // The derived alignment would be 0 for zero channels; a plausible 2 leaves the channel
         // count as the fault to report.
         g.block_align = 2;
       }),
       ill + "file contains zero channels"},
      {"bits too wide", with([](Fmt& g) {
         g.bits = 24;
         // Two bytes hold at most 16 bits, fewer than the 24 claimed. The derived alignment would
         // be 3 and hide the defect.
         g.block_align = 2;
       }),
       ill + "sample bits exceeds size of sample"},
      {"byte rate", with([](Fmt& g) { g.byte_rate = 1; }), ill + "inconsistent fmt chunk"},
      {"bits not byte", with([](Fmt& g) {
         g.bits = 12;
         // The derived alignment would be 12 / 8 = 1 byte, and 12 bits in 8 would trip the sample
         // size check first. Two bytes let the multiple-of-8 check be reached.
         g.block_align = 2;
       }),
       ill + "bits per sample is not a multiple of 8"},
      {"bits zero", with([](Fmt& g) {
         g.bits = 0;
         g.block_align = 2;
       }),
       ill + "bits per sample is 0"},
      {"tag 2", with([](Fmt& g) { g.tag = 2; }), unsupported},
      {"pcm fmt 20", with([](Fmt& g) {
         g.chunk_len = 20;
         g.extra = std::string(4, '\0');
       }),
       ill + "unexpected fmt chunk size"},
      {"pcm ex 32 bits", with([](Fmt& g) {
         g.chunk_len = 18;
         // In the 18-byte PCM form only 8 and 16 bits are accepted, whereas the plain 16-byte form
         // does take 32 bits, as the decoding test shows.
         g.bits = 32;
         g.extra = std::string(2, '\0');
       }),
       ill + "bits per sample is not 8 or 16"},
      {"float fmt 40", with([](Fmt& g) {
         g.tag = 3;
         g.bits = 32;
         // Length 40 is refused for the plain float tag, although the extensible tag needs exactly
         // that length.
         g.chunk_len = 40;
         g.extra = std::string(24, '\0');
       }),
       ill + "unexpected fmt chunk size"},
      {"float cb", with([](Fmt& g) {
         g.tag = 3;
         g.bits = 32;
         g.chunk_len = 18;
         g.extra = "\x01\x00";
       }),
       ill + "unexpected WAVEFORMATEX size"},
      {"float 16 bits", with([](Fmt& g) { g.tag = 3; }), ill + "bits per sample is not 32"},
      {"ext short", with([](Fmt& g) {
         g.tag = 0xFFFE;
         g.chunk_len = 18;
         g.extra = "\x16\x00";
       }),
       ill + "unexpected fmt chunk size"},
      {"ext cb", with([](Fmt& g) {
         g.tag = 0xFFFE;
         g.chunk_len = 40;
         // The bytes are all there, but the size field says 20 instead of 22, so the field itself
         // is what gets checked.
         g.extra = extensible(16, 1, 20);
       }),
       ill + "unexpected WAVEFORMATEXTENSIBLE size"},
      {"ext guid", with([](Fmt& g) {
         g.tag = 0xFFFE;
         g.chunk_len = 40;
         // The layout is valid but the GUID's format code is neither 1 nor 3, so the message is
         // the "not supported" one rather than "ill-formed".
         g.extra = extensible(16, 9);
       }),
       unsupported},
      {"data odd", make_wav(f, std::string(3, '\0')),
       ill + "data chunk length is not a multiple of sample size"},
      {"data frames",
       make_wav(
           [&] {
             Fmt g = f;
             // A stereo frame takes 4 bytes. Six bytes are three whole samples, which passes the
             // sample size check, but one and a half frames. The case above fails earlier, since 3
             // bytes aren't even whole samples.
             g.channels = 2;
             return g;
           }(),
           std::string(6, '\0')),
       ill + "invalid data chunk length"},
      {"truncated data", make_wav(f, pcm16, 400), "wav error: Failed to read enough bytes."},
      {"rate zero", with([](Fmt& g) {
         g.rate = 0;
         g.byte_rate = 0;
       }),
       ill + "sample rate 0 Hz is outside 1000 to 768000 Hz"},
      {"rate tiny", with([](Fmt& g) { g.rate = 1; }),
       ill + "sample rate 1 Hz is outside 1000 to 768000 Hz"},
      {"int 40 bits",
       make_wav(
           [&] {
             Fmt g = f;
             // Five bytes are exactly one 40-bit sample, so the header and length checks pass and
             // the refusal comes from the sample conversion.
             g.bits = 40;
             return g;
           }(),
           std::string(5, '\0')),
       "wav error: The sample has more bits than the destination type."},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.message) << c.what;
  }
  // A file that can't be opened is reported with the wav prefix too, not as an io error.
  auto missing = samples::read_wav_mono_16k(AudioInput{WavFile{dir_ / "absent.wav"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "wav error: No such file or directory");
}

TEST_F(WavFiles, DecodesEachSampleKind) {
  struct Case {
    const char* what;
    Fmt fmt;
    std::string data;
    std::vector<float> expected;
  };
  // Unsigned 8-bit samples are centred on 128: 0x00 gives -1, 0xFF gives 127/128 = 0.9921875 and
  // 0x80 gives 0. The explicit length is needed because the data starts with a zero byte.
  std::string s16, s24, s32, f32, u8 = std::string("\x00\xff\x80", 3), ext24in32;
  // As signed values these are -32768 and 16384; divided by 32768 they give -1.0 and 0.5.
  put16(s16, 0x8000);
  put16(s16, 0x4000);
  s24 += std::string("\x00\x00\x40", 3);  // 4194304 -> 0.5
  s24 += std::string("\x00\x00\x80", 3);  // -8388608 -> -1.0
  put32(s32, 0xC0000000u);                // -2^30 -> -0.5
  float fv = 0.25f;
  f32.append(reinterpret_cast<const char*>(&fv), 4);
  put32(ext24in32, 0x40000000u);  // 24 valid bits, left-justified: 0.5
  auto fmt = [](std::uint16_t tag, std::uint16_t bits, std::uint32_t len = 16,
                std::string extra = {}) {
    Fmt f;
    f.tag = tag;
    f.bits = bits;
    f.chunk_len = len;
    f.extra = std::move(extra);
    return f;
  };
  // The container has 32 bits of which 24 are valid. Reading the low 24 bits of 0x40000000 would
  // give 0 instead of 0.5, so this catches a wrong justification.
  Fmt ext = fmt(0xFFFE, 32, 40, extensible(24, 1));
  std::vector<Case> cases = {
      {"s16", fmt(1, 16), s16, {-1.0f, 0.5f}},
      {"s24", fmt(1, 24), s24, {0.5f, -1.0f}},
      {"s32", fmt(1, 32), s32, {-0.5f}},
      {"u8", fmt(1, 8), u8, {-1.0f, 0.9921875f, 0.0f}},
      {"f32", fmt(3, 32), f32, {0.25f}},
      {"f32 ex", fmt(3, 32, 18, std::string(2, '\0')), f32, {0.25f}},
      {"ext float", fmt(0xFFFE, 32, 40, extensible(32, 3)), f32, {0.25f}},
      {"ext 24 in 32", ext, ext24in32, {0.5f}},
      {"empty", fmt(1, 16), "", {}},
  };
  for (const auto& c : cases) {
    auto r = read(make_wav(c.fmt, c.data));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST_F(WavFiles, StereoIsMixedAndOtherRatesResampled) {
  Fmt stereo;
  stereo.channels = 2;
  std::string frames;
  for (int i = 0; i < 2; ++i) {
    // Each frame pairs 32767/32768 with -1.0. Their sum is about -0.0000305, and half of it is the
    // expected -0.0000153.
    put16(frames, 32767);
    put16(frames, 0x8000);
  }
  auto r = read(make_wav(stereo, frames));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_NEAR((*r)[0], -0.0000153f, 1e-7);

  Fmt f48;
  // At 48 kHz three input samples make one output: 4800 become 1600, and output 10 is input 30,
  // whose value is 30/32768.
  f48.rate = 48000;
  std::string ramp;
  for (int i = 0; i < 4800; ++i) put16(ramp, static_cast<std::uint16_t>(i));
  auto down = read(make_wav(f48, ramp));
  ASSERT_TRUE(down);
  ASSERT_EQ(down->size(), 1600u);
  EXPECT_FLOAT_EQ((*down)[10], 30.0f / 32768.0f);
}

// The claimed length 0xFFFFFFFE is even, so it passes the sample and frame size checks and reaches
// the actual reading.
TEST_F(WavFiles, ClaimedDataLengthBeyondTheFileIsAShortReadNotAnAllocation) {
  // 4 GiB of claimed samples in a 60-byte file: the reader must fail, not reserve them.
  auto r = read(make_wav(Fmt{}, std::string(8, '\0'), 0xFFFFFFFEll));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "wav error: Failed to read enough bytes.");
}

TEST(WavEncode, FloatExtensibleLayout) {
  auto one = wav::encode_wav_f32(std::vector<float>{1.0f});
  ASSERT_TRUE(one);
  // 68 header bytes plus one 4-byte float. The tail is 1.0f, or 0x3F800000, low byte first, and
  // the RIFF size is 72 - 8 = 64.
  ASSERT_EQ(one->size(), 72u);
  const std::uint8_t expected_tail[] = {0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(std::memcmp(one->data() + 68, expected_tail, 4), 0);
  std::uint32_t riff;
  std::memcpy(&riff, one->data() + 4, 4);
  EXPECT_EQ(riff, 64u);

  // What we write, we read back unchanged.
  TempDir dir;
  // None of these values is exact in binary, so equality after the round trip shows that the float
  // bits were stored without any conversion.
  std::vector<float> samples = {0.1f, -0.7f, 0.33f};
  auto bytes = wav::encode_wav_f32(samples);
  ASSERT_TRUE(bytes);
  murmurline::testing::write_text(dir / "x.wav", std::string(bytes->begin(), bytes->end()));
  auto back = wav::read_wav_file(dir / "x.wav");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->samples, samples);
  EXPECT_EQ(back->spec.format, wav::SampleFormat::Float);

  auto empty = wav::encode_wav_f32({});
  ASSERT_TRUE(empty);
  // No samples still gives a valid result: the header alone.
  EXPECT_EQ(empty->size(), 68u);
}

// The shared 16-bit header that tests and benchmarks write files with: what the reader gets
// back from it, and the sizes of a file too long for them.
TEST(WavEncode, Pcm16HeaderIsReadBackAsWritten) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
  };
  // Six samples divide evenly into frames of 1, 2 and 3 channels, so one buffer serves all three
  // cases. It also includes both ends of the 16-bit range.
  const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
  for (Case c : {Case{1, 16000}, Case{2, 44100}, Case{3, 8000}}) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels at " << c.rate);
    // The length is passed in bytes, hence the factor of 2.
    const auto h = wav::pcm16_header(c.channels, c.rate, samples.size() * 2);
    std::vector<std::uint8_t> file(h.begin(), h.end());
    const auto* raw = reinterpret_cast<const std::uint8_t*>(samples.data());
    file.insert(file.end(), raw, raw + samples.size() * 2);
    auto r = wav::read_wav_bytes(file);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->spec.channels, c.channels);
    EXPECT_EQ(r->spec.sample_rate, c.rate);
    EXPECT_EQ(r->spec.bits_per_sample, 16);
    // This reader neither mixes nor resamples: all six interleaved samples come back, whatever the
    // channel count and rate.
    ASSERT_EQ(r->samples.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
      EXPECT_EQ(r->samples[i], samples[i] / 32768.0f) << i;
  }
  // 5 GiB does not fit the 32-bit size fields. Cut to 32 bits it would read as 1 GiB, a believable
  // but wrong length, so both fields are held at their maximum.
  const auto big = wav::pcm16_header(1, 16000, std::uint64_t{5} << 30);
  std::uint32_t riff, data;
  std::memcpy(&riff, big.data() + 4, 4);
  std::memcpy(&data, big.data() + 40, 4);
  EXPECT_EQ(riff, 0xFFFFFFFFu);
  EXPECT_EQ(data, 0xFFFFFFFFu);
}

TEST(SampleBuffers, ResampleTable) {
  struct Case {
    std::vector<float> in;
    std::uint32_t rate;
    std::vector<float> out;
  };
  // At 8000 Hz the step is 0.5, so three samples become six. The last position, 2.5, has no
  // right-hand neighbour and repeats the final sample. A rate of 0 gives an empty result instead
  // of a division by zero.
  std::vector<Case> cases = {
      {{0.0f, 1.0f, 2.0f}, 8000, {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.0f}},
      {{0.5f, 0.25f}, 16000, {0.5f, 0.25f}},
      {{}, 44100, {}},
      {{1.0f, 2.0f}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(samples::resample_to_16k(c.in, c.rate), c.out) << c.rate;
  // 441 samples at a ratio of 2.75625 are exactly 160; a quotient rounded to just below that would
  // lose the last sample.
  EXPECT_EQ(samples::resample_to_16k(std::vector<float>(441, 0.1f), 44100).size(), 160u);
  std::vector<float> ramp(48000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  auto out = samples::resample_to_16k(ramp, 48000);
  ASSERT_EQ(out.size(), 16000u);
  // Output 1234 is read at position 1234 * 3 = 3702, and the ramp's values equal their indices.
  EXPECT_EQ(out[1234], 3702.0f);
}

TEST(SampleBuffers, DownmixAndNormalise) {
  // The last frame has only one of its two samples. It is averaged over what is there, giving 0.5
  // and not 0.25.
  EXPECT_EQ(samples::downmix_to_mono(std::vector<float>{1.0f, 0.0f, 0.5f}, 2),
            (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(samples::downmix_to_mono(std::vector<float>{0.3f, 0.2f}, 1),
            (std::vector<float>{0.3f, 0.2f}));
  // The peak is the largest magnitude, here 0.5, and is scaled to 0.8. The gain of 1.6 turns 0.25
  // into 0.4 and keeps the signs.
  EXPECT_EQ(samples::normalize_peak(std::vector<float>{0.25f, -0.5f}),
            (std::vector<float>{0.4f, -0.8f}));
  // A peak this close to zero is left as it is; scaling it to 0.8 would only blow up near-silence.
  EXPECT_EQ(samples::normalize_peak(std::vector<float>{5e-11f, 0.0f}),
            (std::vector<float>{5e-11f, 0.0f}));
  EXPECT_TRUE(samples::normalize_peak({}).empty());
}

TEST(SampleBuffers, SamplesInputIsBorrowedAt16kAndCheckedOtherwise) {
  AudioInput in = Samples{{0.1f, 0.2f}, 16000};
  // At 16 kHz the view points straight into the input's own vector, so `in` must outlive it.
  auto view = samples::read_wav_mono_16k(in);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->borrowed());
  EXPECT_EQ(view->span().data(), std::get<Samples>(in).samples.data());

  // A zero rate is an error here, whereas `resample_to_16k` answers it with an empty vector.
  auto zero = samples::read_wav_mono_16k(AudioInput{Samples{{0.1f}, 0}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), murmur_audio::AudioError::Kind::InvalidInput);
  // The input is a temporary that is gone by the next line. Resampled data is owned by the result,
  // so using `up` afterwards is fine.
  auto up = samples::read_wav_mono_16k(AudioInput{Samples{{0.0f, 1.0f, 2.0f}, 8000}});
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->borrowed());
  EXPECT_EQ(up->size(), 6u);
}

TEST(AudioErrors, DisplayAndDebug) {
  using murmur_audio::AudioError;
  // Wav and io errors carry a prefix in `display`, while capture and invalid-input messages are
  // shown bare. `debug` names the kind and escapes inner quotes.
  EXPECT_EQ(AudioError::wav("x").display(), "wav error: x");
  EXPECT_EQ(AudioError::io("y").display(), "io error: y");
  EXPECT_EQ(AudioError::capture("z").display(), "z");
  EXPECT_EQ(AudioError::invalid_input("w").display(), "w");
  EXPECT_EQ(AudioError::capture("a \"b\"").debug(), "Capture(\"a \\\"b\\\"\")");
}

}  // namespace

namespace streaming {
// The formulas as written, on whole buffers: what the block-wise reading must reproduce bit
// for bit at every block boundary.
std::vector<float> naive_resample(const std::vector<float>& s, std::uint32_t rate) {
  if (s.empty()) return {};
  // Input samples per output sample: 3 at 48000 Hz, 0.5 at 8000 Hz.
  const double ratio = rate / 16000.0;
  const auto m = static_cast<std::size_t>(std::floor(s.size() / ratio));
  std::vector<float> out;
  for (std::size_t k = 0; k < m; ++k) {
    // Computed from `k` each time instead of adding `ratio` repeatedly, which would gather
    // rounding errors and break the bit-for-bit comparison.
    const double x = k * ratio;
    const auto j = static_cast<std::size_t>(std::floor(x));
    // The interpolation is done in double and narrowed once at the end; doing it in float could
    // change the last bit. A position with no right-hand neighbour takes the final sample.
    out.push_back(j + 1 < s.size()
                      ? static_cast<float>(s[j] + (static_cast<double>(s[j + 1]) - s[j]) * (x - j))
                      : s.back());
  }
  return out;
}

TEST_F(WavFiles, BlockWiseReadingEqualsTheWholeBufferFormulas) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels, bits;
    std::size_t frames;
  };
  // Several 64 KiB blocks each, odd lengths, up- and down-sampling, 1 to 3 channels.
  const Case cases[] = {{48000, 2, 16, 100001}, {44100, 1, 24, 70001}, {8000, 3, 8, 33333},
                        {16000, 2, 16, 50000},  {22050, 1, 16, 1},     {1000, 1, 16, 7},
                        {768000, 1, 16, 90000}, {11025, 2, 16, 40000}};
  // A fixed seed makes the pseudo-random data the same on every run; the unsigned arithmetic below
  // wraps by definition.
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    Fmt f;
    f.rate = c.rate;
    f.channels = c.channels;
    f.bits = c.bits;
    std::string data;
    std::vector<float> mono;
    const int bytes = c.bits / 8;
    const float scale = 1.0f / static_cast<float>(1u << (c.bits - 1));
    for (std::size_t i = 0; i < c.frames; ++i) {
      float sum = 0.0f;
      for (int ch = 0; ch < c.channels; ++ch) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint32_t raw = seed >> (32 - c.bits);
        for (int b = 0; b < bytes; ++b) data += static_cast<char>((raw >> (8 * b)) & 0xFF);
        // Eight-bit data is offset by 128. Wider samples are shifted to the top and back to extend
        // the sign: for 16 bits, 0x8000 becomes 0x80000000 and then -32768.
        const std::int32_t v =
            c.bits == 8 ? static_cast<std::int32_t>(raw) - 128
                        : static_cast<std::int32_t>(raw << (32 - c.bits)) >> (32 - c.bits);
        sum += static_cast<float>(v) * scale;
      }
      // Channels are summed in order as floats and then divided, since the exact comparison
      // depends on the rounding, notably with 3 channels.
      mono.push_back(sum / static_cast<float>(c.channels));
    }
    const auto expected = c.rate == 16000 ? mono : naive_resample(mono, c.rate);
    const AudioInput in = WavFile{write(make_wav(f, data))};
    const std::string what = std::to_string(c.rate) + " Hz x" + std::to_string(c.channels);

    auto whole = samples::read_wav_mono_16k(in);
    ASSERT_TRUE(whole) << what << ": " << whole.error().display();
    EXPECT_TRUE(whole->to_vector() == expected) << what;
    EXPECT_TRUE(samples::resample_to_16k(mono, c.rate) == expected || c.rate == 16000) << what;

    std::vector<float> joined;
    int blocks = 0;
    auto streamed = samples::for_each_block_16k(in, [&](std::span<const float> b) {
      ++blocks;
      joined.insert(joined.end(), b.begin(), b.end());
      return true;
    });
    ASSERT_TRUE(streamed) << what;
    EXPECT_TRUE(joined == expected) << what;
    // Inputs over 128 KiB must arrive in more than two calls, which shows that the data is
    // streamed and not delivered in one piece.
    if (c.frames * c.channels * bytes > (1u << 17)) {
      EXPECT_GT(blocks, 2) << what;
    }

    // A sink that has seen enough stops the reading.
    int calls = 0;
    // Returning false on the first call ends the reading early, and that counts as success. The
    // sink is expected to be called once even for the single frame at 22050 Hz, which yields
    // floor(1 / 1.378) = 0 output samples.
    ASSERT_TRUE(
        samples::for_each_block_16k(in, [&](std::span<const float>) { return ++calls < 1; }));
    EXPECT_EQ(calls, 1) << what;
  }
}

TEST_F(WavFiles, BlockWiseReadingReportsAShortFileAfterItsBlocks) {
  std::string data(300000, '\x10');
  // The header claims 400000 bytes but only 300000 exist, so complete blocks can be delivered
  // before the shortage is met.
  const AudioInput in = WavFile{write(make_wav(Fmt{}, data, 400000))};
  std::size_t seen = 0;
  auto r = samples::for_each_block_16k(in, [&](std::span<const float> b) {
    seen += b.size();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "wav error: Failed to read enough bytes.");
  // The sink has already received samples when the error is returned, so a caller must check the
  // result before relying on them. The whole-file reader below returns only the error.
  EXPECT_GT(seen, 0u);
  EXPECT_FALSE(samples::read_wav_mono_16k(in));
}
}  // namespace streaming
