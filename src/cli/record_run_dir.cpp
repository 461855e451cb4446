/*
 * Works out who holds the recording lock, whether that process is a recorder of this program, and
 * what the state file adds to that. look() ties it together: it asks the kernel for the holder,
 * pins that process with a pidfd, identifies it, checks the lock again and only then reads the
 * state. The Look it returns keeps the directory, the lock file and the pidfd open, so the caller
 * acts on the same objects that were examined. The recording lock belongs to a process and the
 * stop lock to an open descriptor, so they are taken by different calls.
 */
#include "cli/record_run_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "cli/program_identity.hpp"
#include "cli/record_state.hpp"
#include "ipc/ipc.hpp"

namespace murmurline::cli::recording {
namespace stdfs = std::filesystem;
using core::UniqueFd;
using ipc::shown_path;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Builds the siginfo that sigqueue would send, but aims it at the pidfd, so a reused pid cannot
// receive it. The kernel delivers these fields as given, hence the sender's pid and uid are filled
// in here, and it refuses the call when si_signo differs from the signal argument.
int send_stop(int pidfd) {
  siginfo_t info{};
  info.si_signo = SIGTERM;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = kStopValue;
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, &info, 0));
}

std::expected<pid_t, std::string> lock_holder(int fd, const stdfs::path& path) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // F_GETLK takes nothing: it asks whether this write lock could be placed and overwrites fl with
  // the lock in its way. Locks of the calling process never conflict with its own request, so a
  // process that holds the lock itself gets 0 here.
  if (::fcntl(fd, F_GETLK, &fl) != 0)
    return std::unexpected(
        fmt::format("cannot test the recording lock {}: {}", shown_path(path), errno_text()));
  if (fl.l_type == F_UNLCK) return 0;
  // An open-file-description lock is reported with l_pid -1. Any value that is not a real pid
  // becomes -1, so that 0 keeps meaning a free lock.
  return fl.l_pid > 0 ? fl.l_pid : -1;
}

// Does not wait: false means that another process holds the lock or that the call failed. A write
// lock needs a descriptor open for writing.
bool try_lock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

std::string lock_error(const stdfs::path& path, const ipc::RunDirError& e) {
  return fmt::format("cannot use the recording lock {}: {}", shown_path(path), e.reason);
}

namespace {

std::string holder_not_trusted(const identity::Identity& id, const stdfs::path& lock) {
  if (id.match == identity::Match::OtherBuild)
    return fmt::format(
        "the recording lock {} is held by process {}, a recorder of another build of "
        "Murmurline ({}), which this one does not signal: end it with `kill {}` (it finishes "
        "its file on that signal)",
        shown_path(lock), id.pid, id.executable, id.pid);
  return fmt::format(
      "the recording lock {} is held by process {}, which is not a recorder of "
      "this user's Murmurline: {}",
      shown_path(lock), id.pid, id.detail);
}

// Asked after the lock was refused, so the status is looked up afresh. Anything but a running
// recording is told as starting, since the winner holds the lock before its state is written.
std::string already_running(OutputWording wording) {
  auto s = recording_status();
  if (!s) return s.error();
  if (s->state == RecordingStatus::State::Recording)
    return fmt::format("a recording is already running into {} (since {}); {} ends it",
                       s->file.string(), s->started, stop_words(wording));
  return "a recording is already starting";
}

}  // namespace

std::expected<Look, std::string> look(bool claim) {
  Look out;
  auto dir = ipc::open_run_dir(/*create=*/false);
  if (!dir) {
    // The result then has no directory and no lock, which clear_end takes as nothing to clear.
    if (dir.error().missing) return out;
    return std::unexpected(dir.error().reason);
  }
  const stdfs::path lock_path = dir->path() / kRecordLockName;
  // Testing the lock works on a read-only descriptor; only a claim, which may take the write lock,
  // needs O_RDWR.
  auto lock = ipc::open_run_file(*dir, kRecordLockName, claim ? O_RDWR : O_RDONLY);
  if (!lock) {
    if (lock.error().missing) return out;  // no recorder ever ran here
    return std::unexpected(lock_error(lock_path, lock.error()));
  }
  auto read_state = [&]() -> std::expected<std::optional<StateFile>, std::string> {
    auto text = ipc::read_run_file(*dir, kRecordStateName, kMaxStateBytes);
    if (!text) {
      if (text.error().missing) return std::nullopt;
      // No recorder writes that much (a path is at most PATH_MAX bytes): it is not a state of
      // ours, and only its removal gets the commands going again.
      if (text.error().too_large)
        return std::unexpected(
            fmt::format("cannot read {0}: {1}, more than a recording's state ever holds; remove it "
                        "(`rm {0}`): it holds no sound, only the note of a recording",
                        shown_path(dir->path() / kRecordStateName), text.error().reason));
      return std::unexpected(fmt::format(
          "cannot read {}: {}", shown_path(dir->path() / kRecordStateName), text.error().reason));
    }
    // Text that does not parse gives nullopt as well, so a damaged state counts as no state
    // instead of blocking the commands.
    return parse_state(*text);
  };
  // The holder can change between two looks (a recorder ends, another starts): a few rounds.
  for (int round = 0; round < 5; ++round) {
    auto holder = lock_holder(lock->get(), lock_path);
    if (!holder) return std::unexpected(holder.error());
    if (*holder == 0) {
      if (claim && !try_lock(lock->get())) continue;  // a recorder took it just now
      auto state = read_state();
      if (!state) return std::unexpected(state.error());
      // A state file under a free lock is what a recorder left behind, so it is an end even when
      // no end was written into it.
      if (*state) out.status = ended_status(**state);
      out.dir = std::move(*dir);
      out.lock = std::move(*lock);
      return out;
    }
    if (*holder < 0)
      return std::unexpected(fmt::format(
          "the recording lock {} is held by a process the system does not name (a recorder of "
          "an older Murmurline?): end that recorder, or remove the lock once none runs",
          shown_path(lock_path)));
    // From here on the pidfd stands for this one process, even if it ends and its pid is given to
    // another.
    UniqueFd pidfd(pidfd_open(*holder));
    if (!pidfd) {
      if (errno == ESRCH) continue;  // it ended since
      return std::unexpected(fmt::format(
          "cannot reach process {} that holds the recording lock: {}", *holder, errno_text()));
    }
    const identity::Identity id = identity::identify_process(*holder);
    // Still the holder, and still the process the pidfd pins: the identity was of it.
    auto again = lock_holder(lock->get(), lock_path);
    if (!again) return std::unexpected(again.error());
    // Signal 0 delivers nothing and only tests that the pinned process exists. If 4242 was
    // identified but 4300 holds the lock by now, the numbers differ and a new round starts with
    // 4300.
    if (*again != *holder || (pidfd_send_signal(pidfd.get(), 0) != 0 && errno == ESRCH)) continue;
    if (id.match != identity::Match::ThisProgram)
      return std::unexpected(holder_not_trusted(id, lock_path));
    auto state = read_state();
    if (!state) return std::unexpected(state.error());
    out.status.pid = *holder;
    // The lock is taken before the state is written: a state of another pid is an earlier
    // recorder's, and this one is starting.
    if (!*state || (*state)->pid != *holder || (*state)->ended_unix_ms) {
      out.status.state = RecordingStatus::State::Starting;
    } else {
      const StateFile& s = **state;
      out.status.state = RecordingStatus::State::Recording;
      out.status.file = s.file;
      out.status.started = s.started;
      out.status.started_unix_ms = s.started_unix_ms;
      out.status.device = s.device;
    }
    // The moves come just before the return because another round would still need dir and lock,
    // the first also through read_state.
    out.dir = std::move(*dir);
    out.lock = std::move(*lock);
    out.pidfd = std::move(pidfd);
    return out;
  }
  return std::unexpected(
      fmt::format("the recording lock {} keeps changing hands; try again", shown_path(lock_path)));
}

void clear_end(const Look& l) {
  if (!l.dir) return;
  ::unlinkat(l.dir->fd(), kRecordStateName, 0);
  ::unlinkat(l.dir->fd(), kRecordReserveName, 0);  // a killed recorder's
}

std::expected<std::optional<UniqueFd>, std::string> take_stop_lock(const ipc::RunDir& dir) {
  auto fd = ipc::open_run_file(dir, kRecordStopLockName, O_RDWR | O_CREAT, 0600);
  if (!fd)
    return std::unexpected(fmt::format("cannot use the stop lock {}: {}",
                                       shown_path(dir.path() / kRecordStopLockName),
                                       fd.error().reason));
  // The zeroed l_len covers the whole file, and l_pid must be 0 or the kernel refuses an
  // open-file-description lock.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd->get(), F_OFD_SETLK, &fl) == 0) return std::optional<UniqueFd>(std::move(*fd));
  // Busy is not an error: the caller gets a value holding an empty optional, and must test both
  // layers.
  if (errno == EAGAIN || errno == EACCES) return std::optional<UniqueFd>();
  return std::unexpected(fmt::format("cannot take the stop lock {}: {}",
                                     shown_path(dir.path() / kRecordStopLockName), errno_text()));
}

std::expected<UniqueFd, std::string> take_record_lock(const ipc::RunDir& dir,
                                                      OutputWording wording) {
  auto lock = ipc::open_run_file(dir, kRecordLockName, O_RDWR | O_CREAT, 0600);
  if (!lock) return std::unexpected(lock_error(dir.path() / kRecordLockName, lock.error()));
  if (!try_lock(lock->get())) return std::unexpected(already_running(wording));
  return std::move(*lock);
}

}  // namespace murmurline::cli::recording
