/*
 * Streams a model file into a `.partial` file beside its destination, resumes it with a range
 * request after an interruption, and renames it into place once verify_fetched accepts it.
 * download_file_with_progress drives the steps: fetch_verified runs fetch_to_partial, where a
 * PartialTransfer turns the response head into append, start over, stop or fail, and then has the
 * result verified. Cancellation and transport errors leave the partial file for the next call,
 * while a failed verification removes it. No lock is taken here, so two fetches of the same
 * destination must not run at once.
 */
#include "model_download/downloader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "model_download/download_lock.hpp"
#include "model_download/hub.hpp"
#include "model_download/manifest.hpp"
#include "model_download/progress.hpp"

namespace murmurline::model_download {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
std::mutex g_sink_mutex;
DebugSink g_sink;

bool cancel_requested() { return DownloadCancelFlag::is_set(); }

std::unexpected<FetchError> other_error(std::string text) {
  return std::unexpected(FetchError{FetchErrorKind::Other, std::move(text)});
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

// `W/"abc"` becomes `abc`, as a view into the argument, which must outlive it. The length test
// keeps a lone quote from counting as both ends.
std::string_view strip_quotes(std::string_view v) {
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Only a tag of exactly 64 hex digits passes, so a 40-digit or opaque one gives nullopt rather
// than a digest that could never match.
std::optional<std::string> as_sha256(const std::optional<std::string>& tag) {
  if (!tag) return std::nullopt;
  std::string_view v = strip_quotes(*tag);
  if (v.size() != 64) return std::nullopt;
  std::string out;
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<std::string> read_validator(const fs::path& partial) {
  std::error_code ec;
  fs::path p = validator_path_for(partial);
  // On an error file_size returns the largest value, so an absent file already fails the size
  // test.
  if (fs::file_size(p, ec) > 1024 || ec) return std::nullopt;
  auto text = core::fs::read_file(p);
  // A line break is refused because the text has to serve as a single HTTP header value.
  if (!text || text->empty() || text->find_first_of("\r\n") != std::string::npos)
    return std::nullopt;
  return *text;
}

void store_validator(const fs::path& partial, const std::optional<std::string>& validator) {
  std::error_code ec;
  fs::path p = validator_path_for(partial);
  // The old file must go when the response has no validator, or a later resume would pair the new
  // content with the previous version's tag.
  if (!validator) {
    fs::remove(p, ec);
    return;
  }
  // Without it a later resume is merely unguarded, so a failure here does not stop the download.
  if (auto w = core::fs::write_atomic(p, *validator, 0644); !w)
    core::log::warn("murmurline_lib::model_download",
                    "Could not keep the resume validator of {}: {}", partial.string(), w.error());
}

// An append-or-truncate file descriptor that is closed on every way out.
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { close(); }

  std::expected<void, std::string> open(const fs::path& path, bool append) {
    close();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) return std::unexpected(os_error_text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  std::expected<void, std::string> write_all(std::string_view data) {
    while (!data.empty()) {
      // write may take only part of the block, so the loop offers the rest again. EINTR means
      // nothing was written, and a count of 0 becomes an error instead of an endless loop.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
      data.remove_prefix(static_cast<std::size_t>(n));
      unflushed_ += static_cast<std::uint64_t>(n);
    }
    // Start write-back as the file grows, so the final fdatasync has little left to do and
    // the disk works while the network does.
    if (unflushed_ >= kWritebackStep) {
      // The position is now the file's end, so the range is the last unflushed_ bytes: ending at
      // 108 MiB with 8 MiB pending, it starts at 100 MiB. Failures are ignored because this only
      // starts the disk early; sync_and_close reports the errors that count.
      off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end >= 0)
        ::sync_file_range(fd_, end - static_cast<off_t>(unflushed_), static_cast<off_t>(unflushed_),
                          SYNC_FILE_RANGE_WRITE);
      unflushed_ = 0;
    }
    return {};
  }
  std::expected<void, std::string> sync_and_close() {
    if (fd_ < 0) return {};
    int rc = ::fdatasync(fd_);
    // close may overwrite errno, so that of fdatasync is kept aside and wins if both fail. fd_ is
    // given up before close, so the destructor cannot close a number that has since been reused.
    int e = errno;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && rc == 0) return std::unexpected(os_error_text(errno));
    if (rc != 0) return std::unexpected(os_error_text(e));
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  static constexpr std::uint64_t kWritebackStep = 8u << 20;
  int fd_ = -1;
  std::uint64_t unflushed_ = 0;
};
}  // namespace

void debug_line(const std::string& line) {
  DebugSink sink;
  {
    // The sink is copied under the lock and called outside it, so it may itself call debug_line or
    // set_debug_sink without deadlock. A call under way can still reach the old sink after
    // set_debug_sink has returned.
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink)
    sink(line);
  else
    core::log::info("murmurline_lib::commands::transcription", "{}", line);
}

void set_debug_sink(DebugSink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

// Extends the whole name instead of replacing the extension: `model.bin` gives
// `model.bin.partial`. verify_fetched relies on this when it takes the stem to get the file name
// back.
fs::path partial_path_for(const fs::path& destination) {
  fs::path p = destination;
  p += ".partial";
  return p;
}

fs::path validator_path_for(const fs::path& partial) {
  fs::path p = partial;
  p += ".validator";
  return p;
}

void remove_partial(const fs::path& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(validator_path_for(partial), ec);
}

// The rename comes first: until it succeeds, the partial file and its validator stay together and
// can be resumed. A validator that cannot be removed afterwards is no failure, as it is read only
// for a resume from a nonzero offset.
std::expected<void, std::string> finish_partial(const fs::path& partial,
                                                const fs::path& destination) {
  std::error_code ec;
  fs::rename(partial, destination, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  fs::remove(validator_path_for(partial), ec);
  return {};
}

// The plain ETag counts only if no redirect was followed; after one, linked_etag alone can supply
// the digest.
std::optional<std::string> announced_sha256(const ResponseHead& head) {
  if (auto linked = as_sha256(head.linked_etag)) return linked;
  if (!head.redirected) return as_sha256(head.etag);
  return std::nullopt;
}

// HTTP allows only strong tags in If-Range, so with `W/"x"` and a Last-Modified date the date is
// used. The tag keeps its quotes, which belong to the header value.
std::optional<std::string> resume_validator(const ResponseHead& head) {
  if (head.etag && !head.etag->starts_with("W/") && !head.etag->empty()) return head.etag;
  if (head.last_modified && !head.last_modified->empty()) return head.last_modified;
  return std::nullopt;
}

std::optional<std::uint64_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

namespace {
// One attempt at streaming a file into its partial file: what the response head decided, the
// open file and the hashes, and how the attempt ended. The HTTP client calls on_head once and
// on_data for each block of the body; finish() reads the outcome afterwards.
class PartialTransfer {
 public:
  // Streaming is both the first state and that of a transfer that ran to its end. The others are
  // set together with Step::Stop, and fetch_to_partial must look for Restart before it calls
  // finish.
  enum class State { Streaming, Restart, AlreadyComplete, Cancelled, Failed };

  PartialTransfer(const std::string& url, const fs::path& partial, std::uint64_t offset,
                  bool want_sha256, const PartialFetchHooks& hooks)
      : url_(url),
        partial_(partial),
        offset_(offset),
        want_sha256_(want_sha256),
        hooks_(hooks),
        if_range_(offset > 0 ? read_validator(partial) : std::nullopt) {}

  const std::optional<std::string>& if_range() const { return if_range_; }
  State state() const { return state_; }

  Step on_head(const ResponseHead& head) {
    // Kept before any return, because a 416 that shows the file to be complete still needs the
    // digest and size for verify_fetched.
    announced_ = announced_sha256(head);
    announced_size_ = head.linked_size;
    // Must precede the general status test, which would turn a 416 into a failure.
    if (offset_ > 0 && head.status == 416) return on_range_refused(head);
    if (head.status < 200 || head.status > 299)
      return fail(fmt::format("HTTP error {} for {}", status_text(head), url_),
                  FetchErrorKind::Refused);
    // A range request answered with 200 brings the whole file, so no second request is needed:
    // resumed_ stays 0 and open truncates. With offset_ 500 and a 200 of 1000 bytes, expected_ is
    // 1000, not 1500.
    const bool resuming = offset_ > 0 && head.status == 206;
    if (offset_ > 0 && !resuming && if_range_)
      debug_line(fmt::format(
          "⚠️ {} changed on the server since the partial download began, restarting download",
          partial_.filename().string()));
    const auto& cr = head.content_range;
    if (resuming) {
      // The body is appended, so one that starts anywhere but at offset_ would land in the wrong
      // place; a 206 that gives no start is treated alike.
      if (!cr || !cr->start || *cr->start != offset_) {
        debug_line(fmt::format(
            "⚠️ Server answered a different range than bytes={}-, restarting download", offset_));
        return stop(State::Restart);
      }
      resumed_ = offset_;
      // Content-Length of a 206 counts just the part sent: at offset 600 with 400 bytes to come,
      // expected_ is 1000. With neither value, expected_ stays empty and finish cannot check the
      // length.
      if (cr->total)
        expected_ = cr->total;
      else if (head.content_length)
        expected_ = offset_ + *head.content_length;
    } else {
      expected_ = cr && cr->total ? cr->total : head.content_length;
    }
    // Tested before open, which could truncate a partial file that might still be resumed.
    if (hooks_.max_bytes && expected_ && *expected_ > *hooks_.max_bytes)
      return fail(fmt::format("{} of {} bytes: {} announces {} bytes", kSizeLimitError,
                              *hooks_.max_bytes, url_, *expected_),
                  FetchErrorKind::SizeLimit);
    if (auto r = file_.open(partial_, resuming); !r) return fail(r.error());
    // On a resume the stored validator already belongs to these bytes. On a fresh start the file
    // has just been truncated, so a crash before this line leaves an empty file, for which no
    // validator is read.
    if (!resuming) store_validator(partial_, resume_validator(head));
    if (want_sha256_) {
      if (resumed_ > 0) {
        // The digest covers the whole file, so the bytes of earlier runs are hashed before on_data
        // appends more. A cancel also ends the hashing with an error, hence the look at the flag
        // to tell the two apart.
        if (auto r = hash_file_into(hasher_, partial_, cancel_requested); !r)
          return cancel_requested() ? stop(State::Cancelled) : fail(r.error());
      }
      stream_hasher_ = std::make_unique<PipelinedSha256>(std::move(hasher_));
    }
    if (hooks_.on_start) hooks_.on_start(head, resumed_, expected_);
    return Step::Continue;
  }

  Step on_data(std::string_view block) {
    // Catches a body that is larger than announced, or not announced at all, before the block is
    // written. With a limit of 1000, 600 resumed and 300 written, a block of 200 makes 1100 and is
    // refused; exactly 1000 passes.
    if (hooks_.max_bytes && resumed_ + written_ + block.size() > *hooks_.max_bytes)
      return fail(
          fmt::format("{} of {} bytes: {} sends more", kSizeLimitError, *hooks_.max_bytes, url_),
          FetchErrorKind::SizeLimit);
    if (auto r = file_.write_all(block); !r) return fail(r.error());
    if (stream_hasher_) stream_hasher_->update(block);
    written_ += block.size();
    if (hooks_.on_chunk) hooks_.on_chunk(block.size());
    return Step::Continue;
  }

  // The attempt's result once the client returned; not called for State::Restart.
  std::expected<FetchResult, FetchError> finish(const TransferResult& result) {
    // state_ is asked before result.end, because a stop ordered by on_head also cuts the client's
    // transfer short, and state_ knows whether that meant complete, failed or cancelled.
    if (state_ == State::AlreadyComplete) return finish_already_complete();
    if (state_ == State::Failed) return std::unexpected(failure_);
    if (state_ == State::Cancelled || result.end == TransferEnd::Cancelled)
      return FetchResult{FetchOutcome::Cancelled, resumed_ + written_, std::nullopt};
    if (result.end != TransferEnd::Complete) return other_error(result.error);
    if (!file_.is_open()) {
      // An empty 2xx body: nothing reached on_data, so create the file here.
      if (auto r = file_.open(partial_, resumed_ > 0); !r) return other_error(r.error());
    }
    // Synced before Complete is reported, so the data is on disk before finish_partial gives the
    // file its final name.
    if (auto r = file_.sync_and_close(); !r) return other_error(r.error());
    const std::uint64_t size = resumed_ + written_;
    // A short body stays on disk: at 900 of 1000 bytes, the next download_file_with_progress
    // resumes from 900.
    if (expected_ && size != *expected_)
      return other_error(fmt::format("Download incomplete: received {} of {} bytes for {}", size,
                                     *expected_, url_));
    FetchResult done{FetchOutcome::Complete, size, std::nullopt, announced_, announced_size_};
    if (want_sha256_)
      done.sha256_hex = stream_hasher_ ? stream_hasher_->finish() : Sha256().final_hex();
    return done;
  }

 private:
  Step stop(State state) {
    state_ = state;
    return Step::Stop;
  }
  Step fail(std::string text, FetchErrorKind kind = FetchErrorKind::Other) {
    failure_ = FetchError{kind, std::move(text)};
    return stop(State::Failed);
  }

  // A 416 to a range request: complete when the file's total is what is already here (killed
  // after the last write, before the rename), else the range is refused and the file starts over.
  Step on_range_refused(const ResponseHead& head) {
    auto total = head.content_range ? head.content_range->total : std::nullopt;
    // With 1000 bytes here and a total of 1000 nothing is left to fetch; 1200 here cannot be the
    // same file. on_start still runs, so progress counts the bytes already present.
    if (total && *total == offset_) {
      if (hooks_.on_start) hooks_.on_start(head, offset_, offset_);
      return stop(State::AlreadyComplete);
    }
    debug_line(
        fmt::format("⚠️ Server refused the resume range at {} bytes, restarting download", offset_));
    return stop(State::Restart);
  }

  std::expected<FetchResult, FetchError> finish_already_complete() {
    file_.close();
    FetchResult done{FetchOutcome::Complete, offset_, std::nullopt, announced_, announced_size_};
    if (want_sha256_) {
      // No body went past a hasher, so the digest is taken from the file. hasher_ is still unused
      // here, as only an accepted head moves it away.
      if (auto r = hash_file_into(hasher_, partial_, cancel_requested); !r) {
        if (cancel_requested()) return FetchResult{FetchOutcome::Cancelled, offset_, std::nullopt};
        return other_error(r.error());
      }
      done.sha256_hex = hasher_.final_hex();
    }
    return done;
  }

  // url_, partial_ and hooks_ refer to the caller's objects, which must outlive the transfer.
  const std::string& url_;
  const fs::path& partial_;
  const std::uint64_t offset_;
  const bool want_sha256_;
  const PartialFetchHooks& hooks_;
  const std::optional<std::string> if_range_;

  State state_ = State::Streaming;
  FetchError failure_;
  PartialFile file_;
  std::uint64_t resumed_ = 0, written_ = 0;
  std::optional<std::uint64_t> expected_;
  std::optional<std::string> announced_;
  std::optional<std::uint64_t> announced_size_;
  Sha256 hasher_;
  std::unique_ptr<PipelinedSha256> stream_hasher_;
};
}  // namespace

// `offset` must be the present size of the partial file, since a resume appends at its end. Each
// attempt gets a new PartialTransfer, which reads the validator when constructed, before on_head
// can replace it.
std::expected<FetchResult, FetchError> fetch_to_partial(HttpClient& client, const std::string& url,
                                                        const fs::path& partial,
                                                        std::uint64_t offset, bool want_sha256,
                                                        const PartialFetchHooks& hooks) {
  // Two restarts at most: a wrong 206 or a 416 starts the file over once, from byte 0.
  for (int attempt = 0; attempt < 3; ++attempt) {
    PartialTransfer transfer(url, partial, offset, want_sha256, hooks);
    StreamCallbacks cb;
    cb.cancelled = cancel_requested;
    cb.on_head = [&](const ResponseHead& head) { return transfer.on_head(head); };
    cb.on_data = [&](std::string_view block) { return transfer.on_data(block); };
    TransferResult result =
        client.get(url, offset > 0 ? std::optional(offset) : std::nullopt, cb, transfer.if_range());
    if (transfer.state() == PartialTransfer::State::Restart) {
      // Both ways to Restart need a nonzero offset, so the next attempt, sent without range or
      // validator, cannot ask for another.
      offset = 0;
      continue;
    }
    return transfer.finish(result);
  }
  return other_error(fmt::format("Server keeps refusing the download of {}", url));
}

DownloadFileParams default_download_file_params() { return DownloadFileParams{}; }

namespace {
// The "model-download-progress" events of one file of a multi-file download.
class FileProgressReporter {
 public:
  FileProgressReporter(const DownloadFileParams& params, std::string file_name,
                       std::uint64_t& downloaded)
      : params_(params), file_name_(std::move(file_name)), downloaded_(downloaded) {}

  // Runs before the request, so the percentage leaves out the bytes to be resumed; on_start adds
  // them once the server has agreed to continue.
  void announce(std::uint64_t offset) const {
    std::string status;
    if (offset > 0)
      status = fmt::format("Resuming {} ({:.0f} MB)...", file_name_, mib(offset));
    else if (params_.total_files <= 1)
      status = "Connecting to server...";
    else
      status = fmt::format("Connecting ({}/{})...", params_.file_index + 1, params_.total_files);
    emit_stage(percent_of(downloaded_, params_.total_bytes), "0s", status);
    if (offset > 0) debug_line(fmt::format("  📁 Resuming from {:.1f} MB", mib(offset)));
  }

  // The callbacks keep `this`, so the reporter must stay alive and in place until the fetch has
  // returned.
  PartialFetchHooks hooks() {
    PartialFetchHooks hooks;
    hooks.on_start = [this](const ResponseHead&, std::uint64_t resumed,
                            std::optional<std::uint64_t>) {
      // An attempt that ends in Restart does not get here, so resumed bytes are not counted twice.
      // Adding them before bytes_at_last_event_ is set keeps them out of the first speed figure.
      downloaded_ += resumed;
      start_ = last_event_ = Clock::now();
      bytes_at_last_event_ = downloaded_;
    };
    hooks.on_chunk = [this](std::size_t bytes) { on_chunk(bytes); };
    hooks.max_bytes = params_.verification.max_bytes;
    return hooks;
  }

 private:
  void on_chunk(std::size_t bytes) {
    downloaded_ += bytes;
    auto now = Clock::now();
    // Every block is counted, but events are at least 100 ms apart, so the last blocks, or a whole
    // small file, may pass without one.
    if (now - last_event_ < std::chrono::milliseconds(100)) return;
    const std::uint64_t total = params_.total_bytes;
    double interval = std::chrono::duration<double>(now - last_event_).count();
    double mean = meter_.add(
        downloaded_ > bytes_at_last_event_ ? downloaded_ - bytes_at_last_event_ : 0, interval);
    DownloadProgressPayload p;
    p.progress = percent_of(downloaded_, total);
    p.speed = format_speed(mean);
    // Near-zero speed gives no usable estimate, so the field is left alone. A total of 0, or one
    // already passed, counts as 0 bytes to go, because the unsigned subtraction would wrap.
    if (mean > 0.1)
      p.time_remaining =
          format_remaining(remaining_seconds(total > downloaded_ ? total - downloaded_ : 0, mean));
    p.time_elapsed = format_elapsed(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start_).count()));
    p.status = "Downloading";
    p.file = FileProgress{file_name_, params_.file_index + 1, params_.total_files};
    emit_progress(p);
    last_event_ = now;
    bytes_at_last_event_ = downloaded_;
  }

  const DownloadFileParams& params_;
  const std::string file_name_;
  std::uint64_t& downloaded_;
  Clock::time_point start_{}, last_event_{};
  std::uint64_t bytes_at_last_event_ = 0;
  SpeedMeter meter_;
};
}  // namespace

std::optional<FileVerification::Listed> HubListing::find(const std::string& path) {
  if (!files_) {
    // Set before the request, so a failed answer is kept as an empty list and later calls find
    // nothing instead of asking again.
    files_.emplace();
    const std::string url =
        fmt::format("{}/api/models/{}/tree/main?recursive=true", hub_base(), encode_path(repo_id_));
    auto got = client_.get_small(url, cancel_requested, 16 << 20);
    // The parser is told not to throw; broken JSON or a refused request gives a value that is no
    // array, and the loop below then has no entries.
    auto tree = got && got->head.status >= 200 && got->head.status <= 299
                    ? nlohmann::json::parse(got->body, nullptr, false)
                    : nlohmann::json();
    for (const auto& e : tree.is_array() ? tree : nlohmann::json::array()) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string() ||
          e.value("type", "") != "file")
        continue;
      FileVerification::Listed entry;
      if (e.contains("size") && e["size"].is_number_unsigned())
        entry.size = e["size"].get<std::uint64_t>();
      // Only the lfs object supplies a digest, and its size replaces the outer one; a file without
      // it is listed with its size at most.
      if (e.contains("lfs") && e["lfs"].is_object()) {
        const auto& lfs = e["lfs"];
        if (lfs.contains("oid") && lfs["oid"].is_string())
          entry.sha256_hex = as_sha256(lfs["oid"].get<std::string>());
        if (lfs.contains("size") && lfs["size"].is_number_unsigned())
          entry.size = lfs["size"].get<std::uint64_t>();
      }
      files_->emplace(e["path"].get<std::string>(), std::move(entry));
    }
  }
  auto it = files_->find(path);
  if (it == files_->end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> verify_fetched(const FetchResult& fetched, const fs::path& partial,
                                                const FileVerification& verification) {
  const std::string file_name = partial.stem().string();
  if (verification.before_verify) verification.before_verify();
  // A file that failed must go: left in place, the next call would resume from its end and meet
  // the same mismatch.
  const auto refuse = [&](std::string text) -> std::expected<void, std::string> {
    remove_partial(partial);
    return std::unexpected(std::move(text));
  };
  // A pinned digest wins over what the hub says.
  std::optional<std::string> expected = verification.sha256_hex;
  if (!expected) {
    std::optional<std::uint64_t> announced_size = fetched.announced_size;
    expected = fetched.announced_sha256;
    // The listing is asked only when the response announced no digest, as it may cost a request of
    // its own. A size from the response is kept over the listed one.
    if (!expected && verification.listed) {
      if (auto listed = verification.listed()) {
        expected = listed->sha256_hex;
        if (!announced_size) announced_size = listed->size;
      }
    }
    if (announced_size && *announced_size != fetched.size)
      return refuse(fmt::format(
          "Size mismatch for {}: the hub announced {} bytes, {} arrived. The download may be "
          "corrupted or tampered with - it has been removed, please retry.",
          file_name, *announced_size, fetched.size));
    if (expected)
      debug_line(fmt::format("  🔐 {}: checking the SHA-256 the hub announced", file_name));
    else
      core::log::warn("murmurline_lib::model_download",
                      "No pinned SHA-256 for {} in this build; length check only", file_name);
  }
  if (!expected) return {};
  if (!fetched.sha256_hex) return refuse(fmt::format("No digest was taken of {}", file_name));
  if (digests_match(*fetched.sha256_hex, *expected)) return {};
  return refuse(
      verification.mismatch_error
          ? verification.mismatch_error(*expected, *fetched.sha256_hex)
          : fmt::format(
                "SHA256 mismatch for {}: expected {} got {}. The download may be corrupted or "
                "tampered with - it has been removed, please retry.",
                file_name, *expected, *fetched.sha256_hex));
}

std::expected<FetchResult, FetchError> fetch_verified(HttpClient& client, const std::string& url,
                                                      const fs::path& partial, std::uint64_t offset,
                                                      const FileVerification& verification,
                                                      const PartialFetchHooks& hooks) {
  PartialFetchHooks bounded = hooks;
  if (!bounded.max_bytes) bounded.max_bytes = verification.max_bytes;
  auto fetched = fetch_to_partial(client, url, partial, offset, true, bounded);
  // Returned before verification, which could delete a cancelled partial file for being short.
  if (!fetched || fetched->outcome == FetchOutcome::Cancelled) return fetched;
  if (auto v = verify_fetched(*fetched, partial, verification); !v) return other_error(v.error());
  return fetched;
}

std::expected<bool, FetchError> download_file_with_progress(HttpClient& client,
                                                            const DownloadFileParams& params,
                                                            std::uint64_t& downloaded) {
  const fs::path& destination = params.destination;
  const std::string file_name = destination.filename().string();
  const fs::path partial = partial_path_for(destination);

  // finish_partial gives the final name only after verification, so a nonempty file there counts
  // as done and its size joins the total. An empty one is fetched again and replaced by the
  // rename.
  if (auto size = file_size_of(destination); size && *size > 0) {
    debug_line(fmt::format("  ✓ {} already exists ({:.1f} MB)", file_name, mib(*size)));
    downloaded += *size;
    return false;
  }
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return other_error(os_error_text(ec));

  debug_line(fmt::format("📥 Downloading file {}/{}: {}", params.file_index + 1, params.total_files,
                         file_name));
  const std::uint64_t offset = file_size_of(partial).value_or(0);
  FileProgressReporter progress(params, file_name, downloaded);
  progress.announce(offset);

  auto fetched =
      fetch_verified(client, params.url, partial, offset, params.verification, progress.hooks());
  if (!fetched) return std::unexpected(fetched.error());
  // The bool only tells a new file from an existing one, so cancellation travels as an error, with
  // a kind that sets it apart from a failure.
  if (fetched->outcome == FetchOutcome::Cancelled)
    return std::unexpected(FetchError{FetchErrorKind::Cancelled, "Download cancelled"});
  if (auto r = finish_partial(partial, destination); !r) return other_error(r.error());
  debug_line(fmt::format("  ✓ {} downloaded ({:.1f} MB)", file_name,
                         mib(file_size_of(destination).value_or(0))));
  return true;
}

}  // namespace murmurline::model_download
