#include "cli/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace murmurline::cli {
namespace {
namespace stdfs = std::filesystem;

std::string errno_text(int e = errno) { return std::strerror(e); }

OutputError cannot_write(const stdfs::path& shown, int e) {
  return {OutputProblem::CannotCreate,
          fmt::format("cannot write {}: {}", shown.string(), errno_text(e))};
}

const char* kind_of(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string exists_text(const stdfs::path& shown, OutputWording wording) {
  switch (wording) {
    case OutputWording::CommandLine:
      return fmt::format("{} already exists; choose another file, or add --force to replace it",
                         shown.string());
    case OutputWording::McpTool:
      return fmt::format(
          "{} already exists; choose another output, or set \"overwrite\": true to replace it",
          shown.string());
    case OutputWording::Plain:
      break;
  }
  return fmt::format("{} already exists", shown.string());
}

// Whether the output may go to the name: absent, or an existing regular file.
struct Checked {
  stdfs::path target;
  bool exists = false;
};

bool same_as_input(const struct stat& st, const OutputOptions& options) {
  struct stat in {};
  return options.input && ::stat(options.input->c_str(), &in) == 0 && in.st_dev == st.st_dev &&
         in.st_ino == st.st_ino;
}

OutputError same_input_error(const stdfs::path& shown) {
  return {
      OutputProblem::SameAsInput,
      fmt::format("{} is the input file itself; write the output to another file", shown.string())};
}

std::expected<Checked, OutputError> check(const stdfs::path& shown, const OutputOptions& options) {
  struct stat st {};
  if (::lstat(shown.c_str(), &st) != 0) {
    if (errno == ENOENT) return Checked{shown, false};
    return std::unexpected(cannot_write(shown, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // A link's end may be anything, /proc/self/fd/1 or a device among them: the output is
    // named directly. The input behind a link is still named as the input.
    struct stat end {};
    const bool reaches = ::stat(shown.c_str(), &end) == 0;
    if (reaches && same_as_input(end, options)) return std::unexpected(same_input_error(shown));
    std::error_code ec;
    auto to = stdfs::read_symlink(shown, ec);
    return std::unexpected(OutputError{
        OutputProblem::NotRegular,
        fmt::format("{} is a symbolic link (to {}{}); the output must be a new file or an "
                    "existing regular file, named directly",
                    shown.string(), ec ? std::string("?") : to.string(),
                    reaches ? "" : ", which does not exist")});
  }
  if (S_ISDIR(st.st_mode))
    return std::unexpected(
        OutputError{OutputProblem::NotRegular, fmt::format("{} is a directory", shown.string())});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(OutputError{
        OutputProblem::NotRegular,
        fmt::format("{} is {}; the output must be a new file or an existing regular file",
                    shown.string(), kind_of(st.st_mode))});
  if (same_as_input(st, options)) return std::unexpected(same_input_error(shown));
  if (!options.overwrite)
    return std::unexpected(OutputError{OutputProblem::Exists, exists_text(shown, options.wording)});
  return Checked{shown, true};
}

stdfs::path folder_of(const stdfs::path& p) {
  return p.has_parent_path() ? p.parent_path() : stdfs::path(".");
}

// A name for a temporary file in `dir`, short enough beside any legal name.
stdfs::path temp_name(const stdfs::path& dir) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::array<unsigned char, 6> r{};
  if (::getrandom(r.data(), r.size(), 0) != static_cast<ssize_t>(r.size()))
    for (auto& b : r) b = static_cast<unsigned char>(std::rand());
  std::string name = ".murmurline-";
  for (unsigned char b : r) name += kDigits[b % 36];
  return dir / (name + ".tmp");
}

void sync_folder(const stdfs::path& dir) {
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

// Named temporary files to remove when the process is ended by a signal (async-signal-safe:
// fixed slots, unlink only).
struct CleanupSlot {
  std::atomic<bool> armed{false};
  char path[PATH_MAX] = {};
};
std::array<CleanupSlot, 8> g_slots;
std::mutex g_slots_mutex;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void remove_temps_and_die(int sig) {
  for (auto& s : g_slots)
    if (s.armed.load()) ::unlink(s.path);
  // SA_RESETHAND restored the default action and SA_NODEFER leaves the signal unblocked.
  ::raise(sig);
}

// At each arming: a signal at its default action gets the handler (a process that reset it
// meanwhile gets it again); a handler or an ignored signal of the process's own stays.
void install_cleanup_handlers() {
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = remove_temps_and_die;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
  }
}

int arm_cleanup(const stdfs::path& path) {
  const std::string& s = path.native();
  if (s.size() >= PATH_MAX) return -1;
  std::lock_guard lock(g_slots_mutex);
  install_cleanup_handlers();
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    if (g_slots[i].armed.load()) continue;
    std::memcpy(g_slots[i].path, s.c_str(), s.size() + 1);
    g_slots[i].armed.store(true);
    return static_cast<int>(i);
  }
  return -1;
}

void disarm_cleanup(int slot) {
  if (slot < 0) return;
  std::lock_guard lock(g_slots_mutex);
  g_slots[static_cast<std::size_t>(slot)].armed.store(false);
}

// Links the unnamed file `fd` in as `name`; fails with EEXIST when the name is taken.
int link_unnamed(int fd, const stdfs::path& name) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int e = errno;
  if (e != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return e;
  // No /proc: the direct form, which needs CAP_DAC_READ_SEARCH.
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

}  // namespace

std::expected<void, OutputError> check_output(const std::filesystem::path& path,
                                              const OutputOptions& options) {
  auto checked = check(path, options);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

std::expected<OutputFile, OutputError> OutputFile::create(const std::filesystem::path& path,
                                                          const OutputOptions& options) {
  auto checked = check(path, options);
  if (!checked) return std::unexpected(checked.error());
  OutputFile file(path, checked->target, options);
  if (auto opened = file.open_new(); !opened) return std::unexpected(opened.error());
  return file;
}

std::expected<void, OutputError> OutputFile::open_new() {
  const stdfs::path dir = folder_of(target_);
  if (!options_.named_temp) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return {};
    // Without O_TMPFILE in the kernel the flag reads as a directory open (EISDIR); a file
    // system without it says EOPNOTSUPP.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return std::unexpected(cannot_write(shown_, errno));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path name = temp_name(dir);
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      cleanup_slot_ = arm_cleanup(temp_);
      return {};
    }
    if (errno != EEXIST) return std::unexpected(cannot_write(shown_, errno));
  }
  return std::unexpected(cannot_write(shown_, EEXIST));
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : shown_(std::move(o.shown_)),
      target_(std::move(o.target_)),
      options_(std::move(o.options_)),
      fd_(std::exchange(o.fd_, -1)),
      temp_(std::exchange(o.temp_, {})),
      cleanup_slot_(std::exchange(o.cleanup_slot_, -1)),
      committed_(o.committed_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
  disarm_cleanup(cleanup_slot_);
}

std::expected<int, OutputError> OutputFile::dup_fd() const {
  int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(cannot_write(shown_, errno));
  return d;
}

std::expected<void, OutputError> OutputFile::commit() {
  if (committed_) return {};
  // Two rounds: a name taken between the check and the link is checked once more.
  for (int round = 0; round < 2; ++round) {
    auto checked = check(shown_, options_);
    if (!checked) return std::unexpected(checked.error());
    target_ = checked->target;
    const stdfs::path dir = folder_of(target_);
    if (!checked->exists) {
      int e = 0;
      if (temp_.empty()) {
        e = link_unnamed(fd_, target_);
      } else if (::link(temp_.c_str(), target_.c_str()) != 0) {
        e = errno;
      }
      if (e == EEXIST) continue;
      if (e != 0) return std::unexpected(cannot_write(shown_, e));
      if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
        disarm_cleanup(std::exchange(cleanup_slot_, -1));
      }
      sync_folder(dir);
      committed_ = true;
      return {};
    }
    // Replacing: the new file gets a name of its own beside the old one, then takes the
    // old one's name in one rename.
    if (temp_.empty()) {
      int e = EEXIST;
      for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
        stdfs::path name = temp_name(dir);
        e = link_unnamed(fd_, name);
        if (e == 0) {
          temp_ = std::move(name);
          cleanup_slot_ = arm_cleanup(temp_);
        }
      }
      if (e != 0) return std::unexpected(cannot_write(shown_, e));
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
      return std::unexpected(cannot_write(shown_, errno));  // the destructor removes temp_
    temp_.clear();
    disarm_cleanup(std::exchange(cleanup_slot_, -1));
    sync_folder(dir);
    committed_ = true;
    return {};
  }
  return std::unexpected(OutputError{OutputProblem::Exists, exists_text(shown_, options_.wording)});
}

}  // namespace murmurline::cli
