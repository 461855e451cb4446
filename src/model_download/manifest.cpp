/*
 * Looks up the expected SHA-256 of catalogue files and computes digests to compare with it.
 * Lookups read the built-in rows, parsed on first use, unless an override is installed. Sha256
 * does the hashing; hash_file_into feeds it from disk, and PipelinedSha256 takes over a hasher,
 * with whatever it has already absorbed, and continues on a blocking-pool thread fed through a
 * queue. Its update calls must all come before finish.
 */
#include "model_download/manifest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/log.hpp"
#include "model_download/build_config.hpp"
#include "models/catalogue.hpp"
#include "runtime/runtime.hpp"

namespace murmurline::model_download {
namespace {
std::mutex g_mutex;
std::optional<std::vector<ManifestEntry>> g_override;

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Parsed once. If the text does not parse, the error is logged and the table stays empty for the
// life of the process, so lookups find no row instead of failing.
const std::vector<ManifestEntry>& built_in() {
  static const std::vector<ManifestEntry> rows = [] {
    auto parsed = parse_manifest(build_config::kManifestText);
    if (!parsed) {
      core::log::error("murmurline_lib::model_download", "Built-in model manifest unreadable: {}",
                       parsed.error());
      return std::vector<ManifestEntry>{};
    }
    return *parsed;
  }();
  return rows;
}
}  // namespace

// All or nothing: the first bad line discards the rows read so far. Blank and comment lines still
// count, so the number in an error matches the text.
std::expected<std::vector<ManifestEntry>, std::string> parse_manifest(std::string_view text) {
  std::vector<ManifestEntry> rows;
  std::size_t line_no = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.empty() || fields[0].starts_with('#')) continue;
    if (fields.size() != 3)
      return std::unexpected(fmt::format("line {}: expected three fields", line_no));
    auto* desc = models::lookup_model_descriptor(fields[0]);
    if (!desc)
      return std::unexpected(fmt::format("line {}: unknown model '{}'", line_no, fields[0]));
    std::string digest;
    if (fields[2] != "-") {
      if (!is_hex_digest(fields[2]))
        return std::unexpected(fmt::format("line {}: not a SHA-256 digest", line_no));
      digest = std::string(fields[2]);
    }
    rows.push_back({std::string(desc->repo_id), std::string(fields[1]), std::move(digest)});
  }
  return rows;
}

const std::vector<ManifestEntry>& manifest() { return built_in(); }

void set_manifest_override(std::optional<std::vector<ManifestEntry>> rows) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(rows);
}

// Returns a copy, since a pointer into the override would dangle once set_manifest_override
// replaces the rows.
std::optional<ManifestEntry> find_manifest_entry(std::string_view repo_id, std::string_view path) {
  std::lock_guard lock(g_mutex);
  const auto& rows = g_override ? *g_override : built_in();
  for (const auto& row : rows)
    if (row.repo_id == repo_id && row.path == path) return row;
  return std::nullopt;
}

bool digests_match(std::string_view a, std::string_view b) {
  return murmur::base::ascii_iequals(a, b);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }

void Sha256::reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string Sha256::final_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xaf gives "af".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  reset();
  return out;
}

// The mutex guards every field but hasher, which belongs to the worker once it starts. One
// condition variable serves the producer's, the worker's and the owner's waits, hence notify_all
// throughout.
struct PipelinedSha256::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  bool closed = false;
  bool abandoned = false;
  bool done = false;
  Sha256 hasher;
  std::string hex;
};

namespace {
constexpr std::size_t kMaxQueuedBytes = 16u << 20;
}

PipelinedSha256::PipelinedSha256(Sha256 start) : state_(std::make_shared<State>()) {
  state_->hasher = std::move(start);
  // The worker holds its own reference: the owner may wake on done and drop its State while this
  // thread is still notifying and unlocking.
  runtime::spawn_blocking([s = state_] {
    std::unique_lock lock(s->mutex);
    while (true) {
      s->cv.wait(lock, [&] { return !s->queue.empty() || s->closed; });
      // Closing alone does not end the loop: chunks still queued are hashed first, unless the
      // digest was abandoned.
      if (s->queue.empty() || s->abandoned) break;
      std::string chunk = std::move(s->queue.front());
      s->queue.pop_front();
      s->queued_bytes -= chunk.size();
      s->cv.notify_all();
      // Hashing runs unlocked so that update can queue more chunks meanwhile.
      lock.unlock();
      s->hasher.update(chunk);
      lock.lock();
    }
    if (!s->abandoned) s->hex = s->hasher.final_hex();
    s->done = true;
    s->cv.notify_all();
  });
}

PipelinedSha256::~PipelinedSha256() {
  // An unfinished digest is abandoned, but the hashing thread is waited for: it must not
  // still be inside the crypto library when its owner (or the process) goes away.
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  // False after finish, as done is already set and the wait below returns at once.
  state_->abandoned = !state_->done;
  state_->queue.clear();
  state_->queued_bytes = 0;
  state_->cv.notify_all();
  state_->cv.wait(lock, [&] { return state_->done; });
}

void PipelinedSha256::update(std::string_view data) {
  std::unique_lock lock(state_->mutex);
  // The limit is tested before adding, so the queue may overshoot by one chunk: with 15 MiB
  // queued, a 2 MiB chunk is accepted and makes 17. A chunk larger than the whole limit therefore
  // still gets through.
  state_->cv.wait(lock, [&] { return state_->queued_bytes < kMaxQueuedBytes; });
  state_->queue.emplace_back(data);
  state_->queued_bytes += data.size();
  state_->cv.notify_all();
}

std::string PipelinedSha256::finish() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  state_->cv.notify_all();
  state_->cv.wait(lock, [&] { return state_->done; });
  return state_->hex;
}

// Adds to what the hasher already holds and does not finalise it, so the caller can go on with
// more data. After an error, part of the file may have been absorbed.
std::expected<void, std::string> hash_file_into(Sha256& hasher, const std::filesystem::path& path,
                                                bool (*cancelled)()) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        fmt::format("open {} for hash: {}", path.string(), os_error_text(errno)));
  std::vector<char> buf(65536);
  while (true) {
    if (cancelled && cancelled()) {
      ::close(fd);
      return std::unexpected(std::string("Download cancelled"));
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(fmt::format("read {} for hash: {}", path.string(), os_error_text(e)));
    }
    if (n == 0) break;
    hasher.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  Sha256 hasher;
  if (auto r = hash_file_into(hasher, path, nullptr); !r) return std::unexpected(r.error());
  return hasher.final_hex();
}

}  // namespace murmurline::model_download
