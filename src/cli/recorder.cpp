#include "cli/recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Every signal that would end the process and can be answered: a stop is one of them (a
// SIGTERM that carries kStopValue, stop_signal() in record_run_dir.hpp); any other ends the
// recording too, finished, and is told as an end. They are read from the returned descriptor,
// and the capture threads inherit the blocked mask. SIGXFSZ, which a write past the file-size
// limit raises in the writing thread, joins them once the recording runs (add_file_size_signal):
// before, a start that dies of it is told by the launcher.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                  SIGXCPU, SIGPWR, SIGSTKFLT, SIGIO,
                  // Sent by someone (`kill -SEGV`): a real fault still ends the process at once.
                  SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT})
    sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

UniqueFd block_ending_signals() {
  const sigset_t set = ending_signals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

void add_file_size_signal(const UniqueFd& sigfd) {
  sigset_t set = ending_signals();
  sigaddset(&set, SIGXFSZ);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  if (sigfd) ::signalfd(sigfd.get(), &set, 0);
}

// A signal waiting on the descriptor, taken.
std::optional<signalfd_siginfo> take_signal(const UniqueFd& sigfd) {
  signalfd_siginfo info{};
  if (!sigfd || ::read(sigfd.get(), &info, sizeof info) != sizeof info) return std::nullopt;
  return info;
}

bool is_stop(const signalfd_siginfo& info) {
  return info.ssi_signo == SIGTERM && info.ssi_code == SI_QUEUE && info.ssi_int == kStopValue;
}

// Why a signal that is not a stop ended the recording.
std::string signal_reason(const signalfd_siginfo& info, const stdfs::path& file) {
  const int sig = static_cast<int>(info.ssi_signo);
  if (sig == SIGXFSZ) {
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    return fmt::format(
        "ended by SIGXFSZ: {} reached the file-size limit of the recorder's process ({} bytes, "
        "`ulimit -f`)",
        file.string(), lim.rlim_cur);
  }
  const auto sender = static_cast<pid_t>(info.ssi_pid);
  return fmt::format("ended by {} from outside, not by stop{}", signal_name(sig),
                     sender > 0 && sender != ::getpid()
                         ? fmt::format(" (sent by process {})", sender)
                         : std::string());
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
  auto stop_capture = [&] {
    if (stopping) return;
    stopping = true;
    murmur_audio::capture::stop_capture(session.handle);
  };
  for (;;) {
    if (!stopping) {
      if (auto sig = take_signal(sigfd)) {
        if (is_stop(*sig))
          stop_requested = true;
        else
          reason = signal_reason(*sig, file);
        stop_capture();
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
      // Past the file-size limit the write fails and SIGXFSZ waits: its name is the reason.
      auto sig = take_signal(sigfd);
      if (!reason)
        reason = sig && sig->ssi_signo == SIGXFSZ
                     ? signal_reason(*sig, file)
                     : fmt::format("cannot write {}: {}", file.string(), w.error());
      stop_capture();
    }
  }
  if (!reason && !stop_requested) reason = "the microphone's stream ended";
  return reason;
}

// The room kept free on the run directory's file system for the end: removed before the end is
// written, so that a copy-on-write file system (btrfs), which needs new blocks even to
// overwrite the state file's reserved bytes, has them when the recording filled the disk.
void make_reserve(const ipc::RunDir& dir) {
  auto fd = ipc::open_run_file(dir, kRecordReserveName, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return;
  const std::string zeros(kReserveBytes, '\0');
  std::size_t off = 0;
  while (off < zeros.size()) {
    ssize_t n = ::write(fd->get(), zeros.data() + off, zeros.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // Without it the end is still written where the file system allows (ext4, tmpfs).
  if (off < zeros.size() || ::fdatasync(fd->get()) != 0)
    ::unlinkat(dir.fd(), kRecordReserveName, 0);
}

}  // namespace

// The recorder proper, in the launcher's child. Its words go to `report`: "created DEV INO"
// once the output file has its name, then "ok", or "error MESSAGE".
int record(const RecorderArgs& a, int report) {
  auto fail = [&](const std::string& message) {
    write_line(report, "error " + message);
    return 1;
  };
  UniqueFd sigfd = block_ending_signals();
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
  if (state_fd) make_reserve(*dir);
  if (!state_fd) {
    murmur_audio::capture::stop_capture(session->handle);
    ::unlinkat(dir->fd(), kRecordStateName, 0);
    return fail(state_fd.error());
  }
  // The file takes its name only now that the recording runs: a failed start leaves the name
  // as it was.
  if (auto placed = out->commit(); !placed) {
    murmur_audio::capture::stop_capture(session->handle);
    ::unlinkat(dir->fd(), kRecordReserveName, 0);
    ::unlinkat(dir->fd(), kRecordStateName, 0);
    return fail(placed.error().text);
  }
  {
    struct stat st {};
    ::fstat(out->fd(), &st);
    write_line(report, fmt::format("created {} {}", st.st_dev, st.st_ino));
  }
  write_line(report, "ok");
  add_file_size_signal(sigfd);

  std::optional<std::string> ended = record_until_stopped(*session, *writer, sigfd, file);
  murmur_audio::capture::stop_capture(session->handle);
  auto finished = writer->finish();
  if (!finished) {
    std::fprintf(stderr, "murmurline recorder: %s: %s\n", file.c_str(), finished.error().c_str());
    if (!ended) ended = fmt::format("cannot finish {}: {}", file.string(), finished.error());
  }
  ::unlinkat(dir->fd(), kRecordReserveName, 0);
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
