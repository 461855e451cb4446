// Peak memory of one long transcription through the real dispatcher, over what the process
// held before the call (the loaded model, and for a recording the recorder's own buffer):
//
//   1. a recording of N s (default 600) handed over as the recorder hands it;
//   2. the same audio as a 16 kHz WAV file (the file command and the IPC path);
//   3. a sparse, silent WAV of G GiB (default 4) of 16-bit 16 kHz samples: only the silence
//      gate runs;
//   4. WAV files of one second of tone followed by zeros (sparse), 64 MiB, 512 MiB and 4 GiB by
//      default: the first two are transcribed, the 4 GiB one (about 37 hours) is longer than
//      the machine's limit and refused from its header. Each with its wall time.
//
// The engine is the Parakeet TDT stand-in (its encoder and decoder are tiny), so what is
// measured is the dispatcher's and the front end's own buffers. Goal: at most 1.5 x the
// recording's 16 kHz samples.
//
//   build/bench/app/bench_recording_memory [--seconds N] [--sparse-gib G] [--runs R]
//                                          [--tone-mib "64 512 4096"] [--no-limit]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/wav.hpp"
#include "audio/wav_writer.hpp"
#include "models/catalogue.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/dispatch.hpp"

namespace fs = std::filesystem;
namespace tr = murmurline::transcription;
namespace wav = murmurline::audio::wav;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
  return -1;
}

// The peak resident size starts again from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<float> recording(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = 0.2f * static_cast<float>(std::sin(static_cast<double>(i) * 0.02)) +
           0.05f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
  }
  return v;
}

void write_header(std::ofstream& out, std::uint64_t data_bytes) {
  const auto h = wav::pcm16_header(1, 16000, data_bytes);
  out.write(reinterpret_cast<const char*>(h.data()), h.size());
}

// 16-bit mono at 16 kHz, by the program's own writer.
void write_wav16(const fs::path& p, const std::vector<float>& x) {
  auto w = wav::WavFileWriter::start(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 16000,
                                     wav::WavOutFormat::Pcm16);
  if (!w || !w->append(x) || !w->finish()) {
    std::fprintf(stderr, "could not write %s\n", p.c_str());
    std::exit(1);
  }
}

// A WAV header followed by `data_bytes` of holes: zeros that take no disk space.
void write_sparse_wav(const fs::path& p, std::uint64_t data_bytes) {
  {
    std::ofstream out(p, std::ios::binary);
    write_header(out, data_bytes);
  }
  fs::resize_file(p, 44 + data_bytes);
}

// One second of a 440 Hz tone, then holes up to `data_bytes` of 16-bit 16 kHz mono samples.
void write_tone_then_zeros(const fs::path& p, std::uint64_t data_bytes) {
  write_sparse_wav(p, data_bytes);
  std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(44);
  for (int i = 0; i < 16000; ++i) {
    const auto v = static_cast<std::int16_t>(12000.0 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0));
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

struct Result {
  double extra_mib = 0;
  double seconds = 0;
  std::string text;
};

template <class F>
Result measure(F&& call) {
  const long before = status_kib("VmRSS:");
  reset_peak();
  const auto start = std::chrono::steady_clock::now();
  auto text = call();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kib("VmHWM:");
  return {static_cast<double>(peak - before) / 1024.0, seconds,
          text ? *text : "error: " + text.error().message};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600, runs = 3;
  double sparse_gib = 4;
  std::string tone_mib = "64 512 4096";
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::atoi(argv[++i]);
    else if (a == "--sparse-gib")
      sparse_gib = std::atof(argv[++i]);
    else if (a == "--runs")
      runs = std::atoi(argv[++i]);
    else if (a == "--tone-mib")
      tone_mib = argv[++i];
  }
  // The way things were before the length limit, for a before/after run on the same build.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--no-limit") tr::set_machine_memory_for_tests(1ull << 60);
  // glibc raises its mmap threshold after each large free, so a second run would be served from
  // heap kept from the first and show nothing; a fixed threshold makes every run alike.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/murmur-recmem-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  setenv("HOME", tmpl, 1);
  for (const char* v :
       {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HF_HOME", "HF_HUB_CACHE"})
    unsetenv(v);

  const std::string model = "parakeet-tdt-0.6b-v3";
  auto* d = murmurline::models::lookup_model_descriptor(model);
  fs::path dir = home / ".cache/huggingface/hub" /
                 murmurline::models::hf_repo_dir_name(d->repo_id) / "snapshots/main";
  if (d->subdir) dir /= std::string(*d->subdir);
  fs::create_directories(dir);
  fs::copy(fs::path(MURMUR_TEST_MODELS) / "tdt_blank", dir, fs::copy_options::recursive);
  tr::install_transcription();
  murmurline::settings::AppSettings s;
  s.model = model;
  tr::set_settings_access(tr::memory_settings_access(s));

  // Loads the model and warms the allocator.
  if (auto w = tr::transcribe_source(tr::Samples{recording(16000 * 5), 16000}, false); !w) {
    std::fprintf(stderr, "warm-up failed: %s\n", w.error().message.c_str());
    return 1;
  }
  const std::size_t n = static_cast<std::size_t>(seconds) * 16000;
  const double samples_mib = static_cast<double>(n * sizeof(float)) / (1024.0 * 1024.0);
  std::printf("%d s recording: %.1f MiB of 16 kHz float samples; goal <= 1.5 x = %.1f MiB\n",
              seconds, samples_mib, 1.5 * samples_mib);

  const fs::path wav = home / "long.wav";
  write_wav16(wav, recording(n));
  for (int r = 0; r < runs; ++r) {
    auto rec = recording(n);
    Result a = measure([&] {
      return tr::transcribe_source(tr::Samples{std::move(rec), 16000}, false);
    });
    std::printf(
        "recording through the dispatcher:  +%7.1f MiB = %.2f x samples  (%.2f of goal)  text "
        "\"%s\"\n",
        a.extra_mib, a.extra_mib / samples_mib, a.extra_mib / samples_mib / 1.5, a.text.c_str());
    Result b = measure([&] { return tr::transcribe_source(tr::WavFile{wav}, false); });
    std::printf(
        "16-bit WAV file through the dispatcher: +%7.1f MiB = %.2f x samples  (%.2f of goal)\n",
        b.extra_mib, b.extra_mib / samples_mib, b.extra_mib / samples_mib / 1.5);
  }
  fs::remove(wav);

  if (sparse_gib > 0) {
    const std::uint64_t bytes = std::min<std::uint64_t>(
        0xFFFFFF00ull, static_cast<std::uint64_t>(sparse_gib * 1073741824.0) & ~1ull);
    const fs::path sparse = home / "sparse.wav";
    write_sparse_wav(sparse, bytes);
    const double full_mib = static_cast<double>(bytes / 2 * sizeof(float)) / (1024.0 * 1024.0);
    Result c = measure([&] { return tr::transcribe_source(tr::WavFile{sparse}, false); });
    std::printf(
        "sparse silent WAV, %.2f GiB of data: gate peak +%.1f MiB (a whole read holds %.0f MiB: "
        "%.4f of it)  "
        "text \"%s\"\n",
        static_cast<double>(bytes) / 1073741824.0, c.extra_mib, full_mib, c.extra_mib / full_mib,
        c.text.c_str());
  }
  std::printf("limit: %llu s of audio (%llu minutes) on %.1f GiB of memory\n",
              static_cast<unsigned long long>(tr::max_audio_seconds()),
              static_cast<unsigned long long>(tr::max_audio_seconds() / 60),
              static_cast<double>(tr::machine_memory_bytes()) / 1073741824.0);
  std::istringstream sizes(tone_mib);
  for (double mib; sizes >> mib;) {
    const std::uint64_t bytes =
        std::min<std::uint64_t>(0xFFFFFF00ull, static_cast<std::uint64_t>(mib * 1048576.0));
    const fs::path tone = home / "tone.wav";
    write_tone_then_zeros(tone, bytes);
    const double samples = static_cast<double>(bytes / 2 * sizeof(float)) / 1048576.0;
    Result t = measure([&] { return tr::transcribe_source(tr::WavFile{tone}, false); });
    if (t.text.size() > 160) t.text = t.text.substr(0, 157) + "...";
    std::printf(
        "1 s tone + zeros, %.0f MiB file (%.1f min): +%.1f MiB = %.2f x samples (%.0f MiB), %.2f "
        "s, \"%s\"\n",
        mib, static_cast<double>(bytes / 2) / 16000.0 / 60.0, t.extra_mib, t.extra_mib / samples,
        samples, t.seconds, t.text.c_str());
    fs::remove(tone);
  }
  fs::remove_all(home);
  return 0;
}
