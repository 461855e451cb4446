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

namespace murmurline::cli {
namespace {
namespace stdfs = std::filesystem;
namespace wav = audio::wav;

// One source of mono blocks; an empty block is the end.
struct Source {
  std::uint32_t rate = 0;
  unsigned channels = 0;
  std::function<std::expected<std::span<const float>, std::string>()> next;
};

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

std::expected<Source, std::string> open_sndfile(const stdfs::path& in) {
  SF_INFO info{};
  std::shared_ptr<SNDFILE> file(sf_open(in.c_str(), SFM_READ, &info), SndfileCloser{});
  if (!file) return std::unexpected(std::string(sf_strerror(nullptr)));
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
  const std::size_t ch = s.channels;
  constexpr sf_count_t kFrames = 4096;
  auto interleaved = std::make_shared<std::vector<float>>(kFrames * ch);
  auto mono = std::make_shared<std::vector<float>>(kFrames);
  s.next = [file, interleaved, mono, ch]() -> std::expected<std::span<const float>, std::string> {
    sf_count_t got = sf_readf_float(file.get(), interleaved->data(), kFrames);
    if (got < 0) return std::unexpected(std::string(sf_strerror(file.get())));
    if (got == 0 && sf_error(file.get()) != SF_ERR_NO_ERROR)
      return std::unexpected(std::string(sf_strerror(file.get())));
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

std::expected<Source, std::string> open_source(const stdfs::path& in) {
  std::error_code ec;
  auto st = stdfs::status(in, ec);
  if (ec) return std::unexpected(ec.message());
  if (!stdfs::is_regular_file(st)) return std::unexpected(std::string("not a regular file"));
  auto reader = wav::WavBlockReader::open(in, true);
  if (reader) {
    auto shared = std::make_shared<wav::WavBlockReader>(std::move(*reader));
    Source s;
    s.rate = shared->spec().sample_rate;
    // The spec of a mixing reader says 1 channel; the file's own count is for the report.
    s.channels = 0;
    s.next = [shared]() -> std::expected<std::span<const float>, std::string> {
      auto block = shared->next();
      if (!block) return std::unexpected(block.error().display());
      return *block;
    };
    return s;
  }
  return open_sndfile(in);
}

unsigned wav_channels(const stdfs::path& in) {
  auto r = wav::WavBlockReader::open(in, false);
  return r ? r->spec().channels : 0;
}

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

class TempFile {
 public:
  explicit TempFile(stdfs::path target) : target_(std::move(target)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::expected<int, std::string> create() {
    std::string tmpl =
        (target_.parent_path() / ("." + target_.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    path_ = tmpl;
    // mkstemp makes 0600; an audio file gets the ordinary mode of new files.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return fd;
  }
  std::expected<void, std::string> commit() {
    if (::rename(path_.c_str(), target_.c_str()) != 0)
      return std::unexpected(std::string(std::strerror(errno)));
    path_.clear();
    return {};
  }

 private:
  stdfs::path target_, path_;
};

}  // namespace

std::expected<TranscodeResult, std::string> transcode_file(const std::filesystem::path& in,
                                                           const std::filesystem::path& out,
                                                           audio::wav::WavOutFormat format) {
  auto source = open_source(in);
  if (!source)
    return std::unexpected(fmt::format("cannot read {}: {}", in.string(), source.error()));
  TranscodeResult result;
  result.input_rate = source->rate;
  result.input_channels = source->channels ? source->channels : wav_channels(in);

  std::error_code ec;
  if (stdfs::is_directory(out, ec))
    return std::unexpected(fmt::format("{} is a directory", out.string()));
  stdfs::path target = out.has_parent_path() ? out : stdfs::path(".") / out;
  TempFile temp(target);
  auto fd = temp.create();
  if (!fd) return std::unexpected(fmt::format("cannot write {}: {}", out.string(), fd.error()));
  auto writer = audio::wav::WavFileWriter::start(*fd, kTranscodeRate, format);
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

  for (;;) {
    auto block = source->next();
    if (!block)
      return std::unexpected(fmt::format("cannot read {}: {}", in.string(), block.error()));
    if (block->empty()) break;
    auto done = resampler ? resample(block->data(), block->size()) : emit(*block);
    if (!done) return std::unexpected(done.error());
  }
  if (resampler)
    if (auto done = resample(nullptr, 0); !done) return std::unexpected(done.error());
  result.frames = writer->frames();
  if (auto f = writer->finish(); !f)
    return std::unexpected(fmt::format("cannot write {}: {}", out.string(), f.error()));
  if (auto c = temp.commit(); !c)
    return std::unexpected(fmt::format("cannot write {}: {}", out.string(), c.error()));
  return result;
}

std::string transcoded_text(const std::filesystem::path& out, const TranscodeResult& r) {
  return fmt::format("Wrote {}: {:.2f} s of 16 kHz mono audio (from {} Hz, {} channel{})",
                     out.string(), r.seconds(), r.input_rate, r.input_channels,
                     r.input_channels == 1 ? "" : "s");
}

}  // namespace murmurline::cli
