#include "cli/recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "audio/wav_writer.hpp"
#include "cli/record_launcher.hpp"
#include "cli/record_run_dir.hpp"
#include "cli/record_state.hpp"
#include "core/unique_fd.hpp"
#include "ipc/run_dir.hpp"
#include "murmur_audio/capture.hpp"

namespace murmurline::cli::recording {
namespace {
namespace stdfs = std::filesystem;
using core::UniqueFd;
using namespace std::chrono_literals;

// The stop request arrives as a signal; it is read from the returned descriptor, and the
// capture threads inherit the blocked mask.
UniqueFd block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return UniqueFd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

// The output file, unnamed until put in place (output_file.hpp); the caller has already
// worded a refusal for its asker, so this one states the fact alone.
std::expected<OutputFile, std::string> create_output(const stdfs::path& file, bool overwrite) {
  OutputOptions rule;
  rule.overwrite = overwrite;
  rule.wording = OutputWording::Plain;
  auto out = OutputFile::create(file, rule);
  if (!out) return std::unexpected(out.error().text);
  return std::move(*out);
}

// Writes the capture's chunks until its stream ends: after a stop signal, or after a write
// error or a fatal capture error (what is on disk is kept, the capture stopped and its
// stream drained). The reason it ended by itself, or nullopt after a stop.
std::optional<std::string> record_until_stopped(murmur_audio::capture::CaptureSession& session,
                                                audio::wav::WavFileWriter& writer,
                                                const UniqueFd& sigfd, const stdfs::path& file) {
  bool stop_requested = false, stopping = false;
  std::optional<std::string> reason;
  for (;;) {
    if (!stopping) {
      pollfd p{sigfd.get(), POLLIN, 0};
      if (sigfd && ::poll(&p, 1, 0) > 0) {
        stopping = stop_requested = true;
        murmur_audio::capture::stop_capture(session.handle);
      }
    }
    auto item = session.chunks.recv_timeout(100ms);
    if (!item) {
      if (item.error() == murmur_audio::RecvError::Disconnected) break;
      continue;
    }
    if (!*item) {
      std::fprintf(stderr, "murmurline recorder: %s\n", item->error().message.c_str());
      if (item->error().fatal && !reason) reason = item->error().message;
      continue;  // a fatal error ends the stream, which ends the loop
    }
    if (reason && stopping) continue;
    if (auto w = writer.append(**item); !w) {
      std::fprintf(stderr, "murmurline recorder: %s: %s\n", file.c_str(), w.error().c_str());
      if (!reason) reason = fmt::format("cannot write {}: {}", file.string(), w.error());
      if (!stopping) {
        stopping = true;
        murmur_audio::capture::stop_capture(session.handle);
      }
    }
  }
  if (!reason && !stop_requested) reason = "the microphone's stream ended";
  return reason;
}

}  // namespace

// The recorder proper, in the launcher's child. Its words go to `report`: "created DEV INO"
// once the output file has its name, then "ok", or "error MESSAGE".
int record(const RecorderArgs& a, int report) {
  auto fail = [&](const std::string& message) {
    write_line(report, "error " + message);
    return 1;
  };
  UniqueFd sigfd = block_stop_signals();
  auto dir = ipc::open_run_dir(/*create=*/true);
  if (!dir) return fail(dir.error().reason);
  auto lock = take_record_lock(*dir, a.wording);
  if (!lock) return fail(lock.error());
  const stdfs::path file = *a.output;
  auto out = create_output(file, a.overwrite);
  if (!out) return fail(out.error());
  auto writer_fd = out->dup_fd();
  if (!writer_fd) return fail(writer_fd.error().text);
  auto writer = audio::wav::WavFileWriter::start(*writer_fd, murmur_audio::capture::kOutputRate,
                                                 audio::wav::WavOutFormat::Pcm16);
  if (!writer) return fail(fmt::format("cannot write {}: {}", file.string(), writer.error()));
  murmur_audio::capture::CaptureRequest req;
  req.device = a.device;
  req.chunk_size = 1600;
  auto session = murmur_audio::capture::start_capture(req);
  if (!session) return fail(session.error().display());

  StateFile state;
  state.pid = ::getpid();
  state.file = file.string();
  state.started_unix_ms = now_unix_ms();
  state.started = iso_utc(state.started_unix_ms);
  state.device = a.device;
  std::size_t state_size = 0;
  auto state_fd = write_state(*dir, state, state_size);
  if (!state_fd) {
    murmur_audio::capture::stop_capture(session->handle);
    ::unlinkat(dir->fd(), kRecordStateName, 0);
    return fail(state_fd.error());
  }
  // The file takes its name only now that the recording runs: a failed start leaves the name
  // as it was.
  if (auto placed = out->commit(); !placed) {
    murmur_audio::capture::stop_capture(session->handle);
    ::unlinkat(dir->fd(), kRecordStateName, 0);
    return fail(placed.error().text);
  }
  {
    struct stat st {};
    ::fstat(out->fd(), &st);
    write_line(report, fmt::format("created {} {}", st.st_dev, st.st_ino));
  }
  write_line(report, "ok");

  std::optional<std::string> ended = record_until_stopped(*session, *writer, sigfd, file);
  murmur_audio::capture::stop_capture(session->handle);
  auto finished = writer->finish();
  if (!finished) {
    std::fprintf(stderr, "murmurline recorder: %s: %s\n", file.c_str(), finished.error().c_str());
    if (!ended) ended = fmt::format("cannot finish {}: {}", file.string(), finished.error());
  }
  if (!ended) {
    ::unlinkat(dir->fd(), kRecordStateName, 0);
    return 0;
  }
  // Ended by itself: the end stays for `status` and `stop` (the lock goes with this process).
  state.reason = *ended;
  if (auto w = write_end(state_fd->get(), state_size, state); !w)
    std::fprintf(stderr, "murmurline recorder: cannot keep the end in %s: %s\n",
                 (dir->path() / kRecordStateName).c_str(), w.error().c_str());
  return 1;
}

}  // namespace murmurline::cli::recording
