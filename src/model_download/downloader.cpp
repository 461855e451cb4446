#include "model_download/downloader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "model_download/download_lock.hpp"
#include "model_download/manifest.hpp"
#include "model_download/progress.hpp"

namespace murmurline::model_download {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
std::mutex g_sink_mutex;
DebugSink g_sink;

bool cancel_requested() { return DownloadCancelFlag::is_set(); }

std::string fs_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

std::string_view strip_quotes(std::string_view v) {
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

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
  if (fs::file_size(p, ec) > 1024 || ec) return std::nullopt;
  auto text = core::fs::read_file(p);
  if (!text || text->empty() || text->find_first_of("\r\n") != std::string::npos)
    return std::nullopt;
  return *text;
}

void store_validator(const fs::path& partial, const std::optional<std::string>& validator) {
  std::error_code ec;
  fs::path p = validator_path_for(partial);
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

std::expected<void, std::string> finish_partial(const fs::path& partial,
                                                const fs::path& destination) {
  std::error_code ec;
  fs::rename(partial, destination, ec);
  if (ec) return std::unexpected(fs_error_text(ec));
  fs::remove(validator_path_for(partial), ec);
  return {};
}

std::optional<std::string> announced_sha256(const ResponseHead& head) {
  if (auto linked = as_sha256(head.linked_etag)) return linked;
  if (!head.redirected) return as_sha256(head.etag);
  return std::nullopt;
}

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

std::expected<FetchResult, std::string> fetch_to_partial(HttpClient& client, const std::string& url,
                                                         const fs::path& partial, std::uint64_t offset,
                                                         bool want_sha256,
                                                         const PartialFetchHooks& hooks) {
  // Two restarts at most: a wrong 206 or a 416 starts the file over once, from byte 0.
  for (int attempt = 0; attempt < 3; ++attempt) {
    PartialFile file;
    std::optional<std::string> failure;
    bool restart = false, already_complete = false, cancelled = false;
    std::uint64_t resumed = 0, written = 0;
    std::optional<std::uint64_t> expected;
    std::optional<std::string> announced;
    std::optional<std::uint64_t> announced_size;
    Sha256 hasher;
    std::unique_ptr<PipelinedSha256> stream_hasher;
    const std::optional<std::string> if_range = offset > 0 ? read_validator(partial) : std::nullopt;

    StreamCallbacks cb;
    cb.cancelled = cancel_requested;
    cb.on_head = [&](const ResponseHead& head) {
      announced = announced_sha256(head);
      announced_size = head.linked_size;
      if (offset > 0 && head.status == 416) {
        auto total = head.content_range ? head.content_range->total : std::nullopt;
        if (total && *total == offset) {
          already_complete = true;  // killed after the last write, before the rename
          if (hooks.on_start) hooks.on_start(head, offset, offset);
        } else {
          debug_line(fmt::format("⚠️ Server refused the resume range at {} bytes, restarting download", offset));
          restart = true;
        }
        return Step::Stop;
      }
      if (head.status < 200 || head.status > 299) {
        failure = fmt::format("HTTP error {} for {}", status_text(head), url);
        return Step::Stop;
      }
      bool resuming = offset > 0 && head.status == 206;
      if (offset > 0 && !resuming && if_range)
        debug_line(fmt::format(
            "⚠️ {} changed on the server since the partial download began, restarting download",
            partial.filename().string()));
      if (resuming) {
        const auto& cr = head.content_range;
        if (!cr || !cr->start || *cr->start != offset) {
          debug_line(fmt::format("⚠️ Server answered a different range than bytes={}-, restarting download",
                                 offset));
          restart = true;
          return Step::Stop;
        }
        resumed = offset;
        if (cr->total)
          expected = cr->total;
        else if (head.content_length)
          expected = offset + *head.content_length;
      } else {
        const auto& cr = head.content_range;
        expected = cr && cr->total ? cr->total : head.content_length;
      }
      if (hooks.max_bytes && expected && *expected > *hooks.max_bytes) {
        failure = fmt::format("{} of {} bytes: {} announces {} bytes", kSizeLimitError, *hooks.max_bytes, url, *expected);
        return Step::Stop;
      }
      if (auto r = file.open(partial, resuming); !r) {
        failure = r.error();
        return Step::Stop;
      }
      if (!resuming) store_validator(partial, resume_validator(head));
      if (want_sha256) {
        if (resumed > 0) {
          if (auto r = hash_file_into(hasher, partial, cancel_requested); !r) {
            if (cancel_requested())
              cancelled = true;
            else
              failure = r.error();
            return Step::Stop;
          }
        }
        stream_hasher = std::make_unique<PipelinedSha256>(std::move(hasher));
      }
      if (hooks.on_start) hooks.on_start(head, resumed, expected);
      return Step::Continue;
    };
    cb.on_data = [&](std::string_view chunk) {
      if (hooks.max_bytes && resumed + written + chunk.size() > *hooks.max_bytes) {
        failure = fmt::format("{} of {} bytes: {} sends more", kSizeLimitError, *hooks.max_bytes, url);
        return Step::Stop;
      }
      if (auto r = file.write_all(chunk); !r) {
        failure = r.error();
        return Step::Stop;
      }
      if (stream_hasher) stream_hasher->update(chunk);
      written += chunk.size();
      if (hooks.on_chunk) hooks.on_chunk(chunk.size());
      return Step::Continue;
    };

    TransferResult result =
        client.get(url, offset > 0 ? std::optional(offset) : std::nullopt, cb, if_range);

    if (already_complete) {
      file.close();
      FetchResult done{FetchOutcome::Complete, offset, std::nullopt, announced, announced_size};
      if (want_sha256) {
        if (auto r = hash_file_into(hasher, partial, cancel_requested); !r) {
          if (cancel_requested()) return FetchResult{FetchOutcome::Cancelled, offset, std::nullopt};
          return std::unexpected(r.error());
        }
        done.sha256_hex = hasher.final_hex();
      }
      return done;
    }
    if (restart) {
      offset = 0;
      continue;
    }
    if (failure) return std::unexpected(*failure);
    if (cancelled || result.end == TransferEnd::Cancelled)
      return FetchResult{FetchOutcome::Cancelled, resumed + written, std::nullopt};
    if (result.end != TransferEnd::Complete) return std::unexpected(result.error);

    if (!file.is_open()) {
      // An empty 2xx body: nothing reached the write callback, so create the file here.
      if (auto r = file.open(partial, resumed > 0); !r) return std::unexpected(r.error());
    }
    if (auto r = file.sync_and_close(); !r) return std::unexpected(r.error());
    std::uint64_t size = resumed + written;
    if (expected && size != *expected)
      return std::unexpected(
          fmt::format("Download incomplete: received {} of {} bytes for {}", size, *expected, url));
    FetchResult done{FetchOutcome::Complete, size, std::nullopt, announced, announced_size};
    if (want_sha256) done.sha256_hex = stream_hasher ? stream_hasher->finish() : Sha256().final_hex();
    return done;
  }
  return std::unexpected(fmt::format("Server keeps refusing the download of {}", url));
}

std::expected<bool, std::string> download_file_with_progress(
    HttpClient& client, const std::string& url, const fs::path& destination, std::uint64_t file_index,
    std::uint64_t total_files, std::uint64_t total_bytes, std::uint64_t& downloaded,
    const FileVerification* verification) {
  std::string file_name = destination.filename().string();
  fs::path partial = partial_path_for(destination);

  if (auto size = file_size_of(destination); size && *size > 0) {
    debug_line(fmt::format("  ✓ {} already exists ({:.1f} MB)", file_name, mib(*size)));
    downloaded += *size;
    return false;
  }
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return std::unexpected(fs_error_text(ec));

  debug_line(fmt::format("📥 Downloading file {}/{}: {}", file_index + 1, total_files, file_name));
  std::uint64_t offset = file_size_of(partial).value_or(0);

  std::string status;
  if (offset > 0)
    status = fmt::format("Resuming {} ({:.0f} MB)...", file_name, mib(offset));
  else if (total_files <= 1)
    status = "Connecting to server...";
  else
    status = fmt::format("Connecting ({}/{})...", file_index + 1, total_files);
  emit_stage(percent_of(downloaded, total_bytes), "0s", status);
  if (offset > 0) debug_line(fmt::format("  📁 Resuming from {:.1f} MB", mib(offset)));

  Clock::time_point start{}, last_event{};
  std::uint64_t bytes_at_last_event = 0;
  SpeedMeter meter;

  PartialFetchHooks hooks;
  hooks.on_start = [&](const ResponseHead&, std::uint64_t resumed, std::optional<std::uint64_t>) {
    downloaded += resumed;
    start = last_event = Clock::now();
    bytes_at_last_event = downloaded;
  };
  hooks.on_chunk = [&](std::size_t bytes) {
    downloaded += bytes;
    auto now = Clock::now();
    if (now - last_event < std::chrono::milliseconds(100)) return;
    double interval = std::chrono::duration<double>(now - last_event).count();
    double mean = meter.add(downloaded > bytes_at_last_event ? downloaded - bytes_at_last_event : 0, interval);
    DownloadProgressPayload p;
    p.progress = percent_of(downloaded, total_bytes);
    p.speed = format_speed(mean);
    if (mean > 0.1)
      p.time_remaining =
          format_remaining(remaining_seconds(total_bytes > downloaded ? total_bytes - downloaded : 0, mean));
    p.time_elapsed = format_elapsed(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()));
    p.status = "Downloading";
    p.file = FileProgress{file_name, file_index + 1, total_files};
    emit_progress(p);
    last_event = now;
    bytes_at_last_event = downloaded;
  };

  if (verification) hooks.max_bytes = verification->max_bytes;
  const bool pinned = verification && verification->sha256_hex;
  const bool want_sha = pinned || (verification && verification->announced_digest);
  auto fetched = fetch_to_partial(client, url, partial, offset, want_sha, hooks);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->outcome == FetchOutcome::Cancelled) return std::unexpected(std::string("Download cancelled"));

  if (verification) {
    if (verification->before_verify) verification->before_verify();
    // A pinned digest wins over what the hub says.
    std::optional<std::string> expected = pinned ? verification->sha256_hex : std::nullopt;
    if (!pinned && verification->announced_digest) {
      std::optional<std::uint64_t> announced_size = fetched->announced_size;
      expected = fetched->announced_sha256;
      if (!expected && verification->listed_digest) {
        if (auto listed = verification->listed_digest()) {
          expected = listed->sha256_hex;
          announced_size = listed->size;
        }
      }
      if (announced_size && *announced_size != fetched->size) {
        remove_partial(partial);
        return std::unexpected(
            fmt::format("Size mismatch for {}: the hub announced {} bytes, {} arrived. The "
                        "download may be corrupted or "
                        "tampered with - it has been removed, please retry.",
                        file_name, *announced_size, fetched->size));
      }
      if (expected)
        debug_line(fmt::format("  🔐 {}: checking the SHA-256 the hub announced", file_name));
      else
        core::log::warn("murmurline_lib::model_download",
                        "No pinned SHA-256 for {} in this build; length check only", file_name);
    }
    if (expected && !digests_match(*fetched->sha256_hex, *expected)) {
      remove_partial(partial);
      return std::unexpected(verification->mismatch_error
                                 ? verification->mismatch_error(*expected, *fetched->sha256_hex)
                                 : fmt::format("SHA256 mismatch for {}", file_name));
    }
  }
  if (auto r = finish_partial(partial, destination); !r) return std::unexpected(r.error());
  debug_line(fmt::format("  ✓ {} downloaded ({:.1f} MB)", file_name, mib(file_size_of(destination).value_or(0))));
  return true;
}

}  // namespace murmurline::model_download
