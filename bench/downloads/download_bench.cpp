// Loopback download throughput of one 200 MB file, with and without SHA-256, and the cost
// of resuming a nearly finished file. Run: build/bench/downloads/bench_downloads
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/process.hpp"
#include "model_download/downloader.hpp"
#include "model_download/hub.hpp"
#include "model_download/manifest.hpp"

namespace fs = std::filesystem;
namespace md = murmurline::model_download;

namespace {
// The served file, the expected total and the reported throughput all use this one size, so they
// must change together. It is not a whole number of the 1 MiB blocks written below.
constexpr std::size_t kSize = 200u * 1000u * 1000u;

// Owns the temporary folder, the server process and its base URL. The constructor's order matters:
// the file must be complete before the server starts, and the base URL is known only once the
// server has printed its port.
struct Hub {
  fs::path root;
  murmurline::core::process::Child child;
  std::string base;
  Hub() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so it needs this
    // writable buffer.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/murmur-bench-XXXXXX";
    root = mkdtemp(tmpl.data());
    fs::create_directories(root / "acct/repo");
    std::ofstream out(root / "acct/repo/big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    // 131 is odd, so each run of 256 bytes holds every byte value once: 7, 138, 13 and so on.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    // 190 full blocks make 199,229,440 bytes; the min cuts the last write to the remaining
    // 770,560.
    for (std::size_t done = 0; done < kSize; done += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kSize - done)));
    // The stream would otherwise stay open, perhaps with unflushed data, while the server is
    // already reading the file.
    out.close();
    auto c = murmurline::core::process::spawn(
        {.argv = {"/usr/bin/python3", MURMUR_FAKE_HUB, root.string()}, .capture_stdout = true});
    if (!c) throw std::runtime_error(c.error());
    child = std::move(*c);
    std::string line;
    char ch;
    while (::read(child.stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
    // Drops a five-character prefix and keeps the port. A server that exits without printing
    // leaves the line empty, and substr then throws std::out_of_range.
    base = "http://127.0.0.1:" + line.substr(5);
    (void)md::set_hub_base(base);
    // The stand-in hashes a large file once, at its first request, for its ETag; do that
    // here so that no timed run pays for it.
    if (auto client = md::HttpClient::create()) {
      md::StreamCallbacks cb;
      (void)(*client)->get(url(), kSize - 1, cb);
    }
  }
  // The server is stopped and reaped before the folder it serves from is removed.
  ~Hub() {
    child.kill();
    child.wait();
    fs::remove_all(root);
  }
  std::string url() const { return base + "/acct/repo/resolve/main/big.bin"; }
};

// Built at the first call and destroyed at normal exit, so all benchmarks share one server and one
// source file.
Hub& hub() {
  static Hub h;
  return h;
}

std::optional<std::string> digest() {
  static std::string d = *md::sha256_file_hex(hub().root / "acct/repo/big.bin");
  return d;
}

// A keep_partial of 0 times a whole download; any other value plants that many leading bytes of
// the file as an earlier, interrupted download.
void run_once(benchmark::State& state, bool sha, std::size_t keep_partial) {
  fs::path dir = hub().root / "out";
  fs::create_directories(dir);
  fs::path dest = dir / "big.bin";
  md::set_debug_sink([](const std::string&) {});
  auto client = md::HttpClient::create();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dest);
    // Copying the real file and then cutting it, here from 200,000,000 to 199,000,000 bytes,
    // leaves a true prefix, so a digest over the finished file can still match. copy_file throws
    // if its target exists, so the previous iteration must have left no partial file.
    if (keep_partial) fs::copy_file(hub().root / "acct/repo/big.bin", md::partial_path_for(dest));
    if (keep_partial) fs::resize_file(md::partial_path_for(dest), keep_partial);
    state.ResumeTiming();
    md::DownloadFileParams params = md::default_download_file_params();
    params.url = hub().url();
    params.destination = dest;
    params.total_bytes = kSize;
    if (sha) params.verification.sha256_hex = digest();
    std::uint64_t downloaded = 0;
    auto r = md::download_file_with_progress(**client, params, downloaded);
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
  // Counts only the bytes that had to move: five resumed runs report 5 MB, not 1 GB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kSize - keep_partial)));
}

void BM_Download200MB(benchmark::State& state) { run_once(state, false, 0); }
void BM_Download200MB_ShaOnTheFly(benchmark::State& state) { run_once(state, true, 0); }
void BM_Download200MB_ShaAfter(benchmark::State& state) {
  fs::path dest = hub().root / "out2" / "big.bin";
  fs::create_directories(dest.parent_path());
  md::set_debug_sink([](const std::string&) {});
  auto client = md::HttpClient::create();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
    md::DownloadFileParams params = md::default_download_file_params();
    params.url = hub().url();
    params.destination = dest;
    params.total_bytes = kSize;
    std::uint64_t downloaded = 0;
    auto r = md::download_file_with_progress(**client, params, downloaded);
    // Reads the finished file back inside the timed part, so the result is the cost of two passes,
    // to compare with hashing during the download.
    auto h = md::sha256_file_hex(dest);
    // The order of the tests matters: h is dereferenced only once it is known to hold a value.
    if (!r || !h || *h != *digest()) state.SkipWithError("download or hash failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// Resuming with 199 MB already on disk: without a digest only the last 1 MB moves; with
// one the kept prefix is hashed first.
void BM_Resume1MBOf200MB(benchmark::State& state) { run_once(state, false, kSize - 1000000); }
void BM_Resume1MBOf200MB_Sha(benchmark::State& state) { run_once(state, true, kSize - 1000000); }
}  // namespace

// Wall time is needed because the server works in another process, whose share the CPU time of
// this one would miss. The fixed count keeps the library from choosing its own number of 200 MB
// transfers.
BENCHMARK(BM_Download200MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Download200MB_ShaOnTheFly)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_Download200MB_ShaAfter)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Resume1MBOf200MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Resume1MBOf200MB_Sha)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
