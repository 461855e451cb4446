#include "cli/transcode.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/wav.hpp"
#include "cli/ogg_scan.hpp"
#include "core/fs.hpp"

namespace murmurline::cli {
namespace {
namespace stdfs = std::filesystem;
namespace wav = audio::wav;

// One source of mono blocks; an empty block is the end.
struct Source {
  std::uint32_t rate = 0;
  unsigned channels = 0;
  bool ogg = false;                        // an Ogg container, checked for damage afterwards
  std::optional<std::uint64_t> announced;  // frames a WAV header announces
  std::function<std::expected<std::span<const float>, std::string>()> next;
};

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// libsndfile's reasons for a file it cannot open, in the program's words where its own say
// something untrue of a regular file ("possibly a pipe?", an "Internal error" for a header
// with a rate of 0 Hz).
std::string sndfile_open_reason(int code, const std::string& text) {
  if (code == SF_ERR_UNRECOGNISED_FORMAT || text.find("possibly a pipe") != std::string::npos)
    return "not an audio file in a format the program reads (WAV, FLAC, Ogg Vorbis or Opus, "
           "MP3, AIFF, …)";
  if (code == SF_ERR_MALFORMED_FILE)
    return "the file is damaged: its format is known, but its header or structure is malformed";
  if (code == SF_ERR_UNSUPPORTED_ENCODING) return "its audio encoding is not supported";
  if (text.find("SF_INFO struct incomplete") != std::string::npos)
    return "its header gives no usable sample rate or channel count (such as 0 Hz)";
  return text;
}

std::expected<Source, std::string> open_sndfile(const stdfs::path& in) {
  auto fd = core::fs::open_regular_file(in);
  if (!fd) return std::unexpected(fd.error().message);
  SF_INFO info{};
  std::shared_ptr<SNDFILE> file(sf_open_fd(fd->release(), SFM_READ, &info, SF_TRUE),
                                SndfileCloser{});
  if (!file) {
    const int code = sf_error(nullptr);
    return std::unexpected(sndfile_open_reason(code, sf_strerror(nullptr)));
  }
  if (info.channels < 1 || info.channels > 1024)
    return std::unexpected(fmt::format("unsupported number of channels: {}", info.channels));
  if (info.samplerate < static_cast<int>(wav::kMinSampleRate) ||
      info.samplerate > static_cast<int>(wav::kMaxSampleRate))
    return std::unexpected(fmt::format("unsupported sample rate: {} Hz", info.samplerate));
  // Floats over full scale in the file are kept as they are (clamped only when written).
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_FALSE);
  Source s;
  s.rate = static_cast<std::uint32_t>(info.samplerate);
  s.channels = static_cast<unsigned>(info.channels);
  s.ogg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
  const std::size_t ch = s.channels;
  constexpr sf_count_t kFrames = 4096;
  auto interleaved = std::make_shared<std::vector<float>>(kFrames * ch);
  auto mono = std::make_shared<std::vector<float>>(kFrames);
  auto read = std::make_shared<std::uint64_t>(0);
  const double rate = info.samplerate;
  s.next = [file, interleaved, mono, ch, read,
            rate]() -> std::expected<std::span<const float>, std::string> {
    sf_count_t got = sf_readf_float(file.get(), interleaved->data(), kFrames);
    // A decoder that gives up mid-way (a damaged or cut FLAC file, for one): where it did.
    auto failed = [&] {
      return std::unexpected(
          fmt::format("the file is damaged: decoding stopped after {:.2f} s "
                      "of audio ({})",
                      static_cast<double>(*read) / rate, sf_strerror(file.get())));
    };
    if (got < 0) return failed();
    if (got == 0 && sf_error(file.get()) != SF_ERR_NO_ERROR) return failed();
    *read += static_cast<std::uint64_t>(got);
    const float* p = interleaved->data();
    for (sf_count_t f = 0; f < got; ++f, p += ch) {
      float sum = 0;
      for (std::size_t c = 0; c < ch; ++c) sum += p[c];
      (*mono)[static_cast<std::size_t>(f)] = sum / static_cast<float>(ch);
    }
    return std::span<const float>(mono->data(), static_cast<std::size_t>(got));
  };
  return s;
}

bool is_riff_wave(const stdfs::path& in) {
  char head[12] = {};
  auto fd = core::fs::open_regular_file(in);
  if (!fd) return false;
  const bool whole = ::pread(fd->get(), head, sizeof head, 0) == sizeof head;
  return whole && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
         std::memcmp(head + 8, "WAVE", 4) == 0;
}

// A RIFF/WAVE file that ends before its "data" chunk begins: its chunks, walked by their sizes,
// run past the end of the file first.
bool wav_ends_before_data(const stdfs::path& in) {
  std::FILE* f = std::fopen(in.c_str(), "rbe");
  if (!f) return false;
  std::error_code ec;
  const auto size = stdfs::file_size(in, ec);
  std::uint64_t at = 12;
  bool found = false;
  unsigned char head[8];
  while (!ec && at + 8 <= size && ::fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 &&
         std::fread(head, 1, 8, f) == 8) {
    if (std::memcmp(head, "data", 4) == 0) {
      found = true;
      break;
    }
    const std::uint64_t length =
        head[4] | head[5] << 8 | head[6] << 16 | static_cast<std::uint64_t>(head[7]) << 24;
    at += 8 + length + (length & 1);
  }
  std::fclose(f);
  return !ec && !found;
}

std::expected<Source, std::string> open_source(const stdfs::path& in) {
  std::error_code ec;
  auto st = stdfs::status(in, ec);
  if (ec) return std::unexpected(ec.message());
  if (!stdfs::is_regular_file(st)) return std::unexpected(std::string("not a regular file"));
  if (stdfs::file_size(in, ec) == 0 && !ec)
    return std::unexpected(std::string("the file is empty"));
  auto reader = wav::WavBlockReader::open(in, true);
  if (reader) {
    auto shared = std::make_shared<wav::WavBlockReader>(std::move(*reader));
    shared->stop_at_file_end();
    Source s;
    s.rate = shared->spec().sample_rate;
    s.announced = shared->announced_frames();
    // The spec of a mixing reader says 1 channel; the file's own count is for the report.
    s.channels = 0;
    s.next = [shared]() -> std::expected<std::span<const float>, std::string> {
      auto block = shared->next();
      if (!block) return std::unexpected(block.error().display());
      return *block;
    };
    return s;
  }
  auto other = open_sndfile(in);
  // A WAV file that neither reader takes: the program's reader says what is wrong with it,
  // unless the file simply stops before its audio (the reader would say only that it could
  // not read enough bytes).
  if (!other && is_riff_wave(in))
    return std::unexpected(wav_ends_before_data(in)
                               ? std::string("it is cut short: it ends before its audio begins")
                               : reader.error().detail());
  return other;
}

unsigned wav_channels(const stdfs::path& in) {
  auto r = wav::WavBlockReader::open(in, false);
  return r ? r->spec().channels : 0;
}

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

// What an Ogg file lacks, measured against what it announces: nullopt when it is whole.
std::expected<std::optional<std::string>, std::string> ogg_damage(const stdfs::path& in,
                                                                  const Source& source,
                                                                  std::uint64_t decoded) {
  auto scan = scan_ogg(in);
  if (!scan) return std::unexpected(scan.error());
  std::vector<std::string> found;
  if (scan->damaged_bytes > 0)
    found.push_back(
        fmt::format("{} of its {} bytes (the first at byte {}) are not intact Ogg pages",
                    scan->damaged_bytes, scan->file_bytes, *scan->first_damage));
  if (!scan->ended)
    found.push_back(
        "it is cut short: the end of its audio stream is missing, so how much audio is lost "
        "cannot be told");
  const double rate = source.rate;
  if (auto announced = scan->announced_frames(source.rate)) {
    // Decoders round the ends to their frames: within 10 ms counts as whole.
    const std::uint64_t tolerance = source.rate / 100;
    if (*announced > decoded + tolerance)
      found.push_back(fmt::format("{:.2f} s of the {:.2f} s it announces could not be decoded",
                                  static_cast<double>(*announced - decoded) / rate,
                                  static_cast<double>(*announced) / rate));
  }
  if (found.empty()) return std::optional<std::string>();
  std::string text;
  for (const auto& f : found) text += (text.empty() ? "" : "; ") + f;
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<TranscodeResult, std::string> transcode_file(const std::filesystem::path& in,
                                                           const std::filesystem::path& out,
                                                           const TranscodeOptions& options) {
  auto source = open_source(in);
  if (!source)
    return std::unexpected(fmt::format("cannot read {}: {}", in.string(), source.error()));
  TranscodeResult result;
  result.input_rate = source->rate;
  result.input_channels = source->channels ? source->channels : wav_channels(in);

  OutputOptions output_options;
  output_options.overwrite = options.overwrite;
  output_options.input = in;
  output_options.wording = options.wording;
  auto output = OutputFile::create(out, output_options);
  if (!output) return std::unexpected(output.error().text);
  auto fd = output->dup_fd();
  if (!fd) return std::unexpected(fd.error().text);
  auto writer = audio::wav::WavFileWriter::start(*fd, kTranscodeRate, options.format);
  if (!writer)
    return std::unexpected(fmt::format("cannot write {}: {}", out.string(), writer.error()));

  Resampler resampler;
  if (source->rate != kTranscodeRate) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler.reset(soxr_create(source->rate, kTranscodeRate, 1, &err, &io, &quality, nullptr));
    if (err || !resampler)
      return std::unexpected(fmt::format("cannot resample from {} Hz: {}", source->rate,
                                         err ? err : "soxr_create failed"));
  }
  std::vector<float> resampled(16384);
  auto emit = [&](std::span<const float> samples) -> std::expected<void, std::string> {
    if (auto w = writer->append(samples); !w)
      return std::unexpected(fmt::format("cannot write {}: {}", out.string(), w.error()));
    return {};
  };
  // Feeds a block (nullptr at the end: flush) through the resampler to the writer.
  auto resample = [&](const float* data, std::size_t n) -> std::expected<void, std::string> {
    for (;;) {
      std::size_t used = 0, made = 0;
      soxr_error_t err = soxr_process(resampler.get(), data, n, data ? &used : nullptr,
                                      resampled.data(), resampled.size(), &made);
      if (err) return std::unexpected(fmt::format("resampling failed: {}", err));
      if (made > 0)
        if (auto w = emit({resampled.data(), made}); !w) return w;
      if (data) {
        data += used;
        n -= used;
        if (n == 0) return {};
      } else if (made == 0) {
        return {};
      }
    }
  };

  std::uint64_t decoded = 0;  // frames at the input's rate
  for (;;) {
    auto block = source->next();
    if (!block)
      return std::unexpected(fmt::format("cannot read {}: {}", in.string(), block.error()));
    if (block->empty()) break;
    decoded += block->size();
    auto done = resampler ? resample(block->data(), block->size()) : emit(*block);
    if (!done) return std::unexpected(done.error());
  }
  if (resampler)
    if (auto done = resample(nullptr, 0); !done) return std::unexpected(done.error());
  result.frames = writer->frames();
  if (source->announced && *source->announced > decoded) {
    const double rate = source->rate;
    if (decoded == 0)
      return std::unexpected(
          fmt::format("cannot read {}: it holds none of the {:.2f} s of audio "
                      "its header announces",
                      in.string(), static_cast<double>(*source->announced) / rate));
    result.damage = fmt::format(
        "{} is cut short: it holds {:.2f} s of the {:.2f} s its header announces (or its header "
        "was never completed); {} holds the {:.2f} s there are",
        in.string(), static_cast<double>(decoded) / rate,
        static_cast<double>(*source->announced) / rate, out.string(),
        static_cast<double>(decoded) / rate);
  }
  if (source->ogg) {
    auto damage = ogg_damage(in, *source, decoded);
    if (!damage)
      return std::unexpected(fmt::format("cannot read {}: {}", in.string(), damage.error()));
    if (*damage) {
      if (decoded == 0)
        return std::unexpected(
            fmt::format("cannot read {}: {}; no audio could be decoded", in.string(), **damage));
      result.damage =
          fmt::format("{} is damaged: {}; {} holds the {:.2f} s that could be read", in.string(),
                      **damage, out.string(), static_cast<double>(decoded) / source->rate);
    }
  }
  if (auto f = writer->finish(); !f)
    return std::unexpected(fmt::format("cannot write {}: {}", out.string(), f.error()));
  if (auto c = output->commit(); !c) return std::unexpected(c.error().text);
  return result;
}

std::optional<std::string> transcribe_input_refusal(const std::filesystem::path& wav) {
  auto reader = wav::WavBlockReader::open(wav, true);
  if (!reader) {
    // The same reasons as transcode's for what is no file, an empty one or a damaged WAV
    // file; audio of another format can be converted first.
    auto source = open_source(wav);
    if (!source) return source.error();
    return std::string(
        "it is audio, but not a WAV file, and transcribe takes WAV files only: convert it "
        "first with 'murmurline transcode'");
  }
  // Read through as the app will: a damaged block, or less audio than the header announces,
  // would fail there with a bare short read.
  reader->stop_at_file_end();
  const double rate = reader->spec().sample_rate;
  std::uint64_t frames = 0;
  for (;;) {
    auto block = reader->next();
    if (!block) return block.error().detail();
    if (block->empty()) break;
    frames += block->size();
  }
  if (const auto announced = reader->announced_frames(); announced > frames)
    return fmt::format(
        "it is cut short: it holds {:.2f} s of the {:.2f} s its header announces "
        "('murmurline transcode' converts what it holds)",
        static_cast<double>(frames) / rate, static_cast<double>(announced) / rate);
  // The app takes only a name ending in .wav, of the file itself (it follows a link).
  std::error_code ec;
  const auto real = stdfs::canonical(wav, ec);
  std::string ext = (ec ? wav : real).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".wav")
    return std::string(
        "the app takes only a file whose own name ends in .wav (a link so named is not "
        "enough): rename or copy it");
  return std::nullopt;
}

std::string transcoded_text(const std::filesystem::path& out, const TranscodeResult& r) {
  return fmt::format("Wrote {}: {:.2f} s of 16 kHz mono audio (from {} Hz, {} channel{})",
                     out.string(), r.seconds(), r.input_rate, r.input_channels,
                     r.input_channels == 1 ? "" : "s");
}

}  // namespace murmurline::cli
