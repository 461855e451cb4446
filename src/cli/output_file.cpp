#include "cli/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

std::string shown_name(const stdfs::path& p) {
  std::string s = p.string();
  for (std::size_t at = s.find('\0'); at != std::string::npos; at = s.find('\0', at + 2))
    s.replace(at, 1, "\\0");
  return s;
}

stdfs::path folder_of(const stdfs::path& p) {
  return p.has_parent_path() ? p.parent_path() : stdfs::path(".");
}

// A refusal that comes from the folder names the folder.
OutputError folder_refuses(const stdfs::path& shown, int e) {
  const stdfs::path dir = folder_of(shown);
  if (e == EACCES || e == EPERM)
    return {OutputProblem::CannotCreate,
            fmt::format("cannot write {}: this user may not create files in the folder {} ({})",
                        shown.string(), dir.string(), errno_text(e))};
  if (e == EROFS)
    return {OutputProblem::CannotCreate,
            fmt::format("cannot write {}: the folder {} is on a read-only file system",
                        shown.string(), dir.string())};
  return cannot_write(shown, e);
}

// Whether the output may go to the name: absent, or an existing regular file.
struct Checked {
  stdfs::path target;
  bool exists = false;
  struct stat st {};
};

bool on_overlay(const stdfs::path& p) {
  struct statfs fs {};
  return ::statfs(p.c_str(), &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC;
}

bool same_start(const stdfs::path& a, const stdfs::path& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  bool same = fa >= 0 && fb >= 0;
  if (same) {
    std::array<char, 65536> x{}, y{};
    ssize_t nx = ::pread(fa, x.data(), x.size(), 0), ny = ::pread(fb, y.data(), y.size(), 0);
    same = nx >= 0 && nx == ny && std::memcmp(x.data(), y.data(), static_cast<size_t>(nx)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// `st` is the output's (reached through `out`): whether it is the input file. An overlay file
// system shows its files under a device and inode of its own, so a file seen through it and
// through its layer are matched by what the overlay passes on unchanged.
bool same_as_input(const stdfs::path& out, const struct stat& st, const OutputOptions& options) {
  struct stat in {};
  if (!options.input || ::stat(options.input->c_str(), &in) != 0) return false;
  if (in.st_dev == st.st_dev) return in.st_ino == st.st_ino;
  if (!S_ISREG(in.st_mode) || !(on_overlay(*options.input) || on_overlay(out))) return false;
  return in.st_size == st.st_size && same_time(in.st_mtim, st.st_mtim) &&
         same_time(in.st_ctim, st.st_ctim) && in.st_uid == st.st_uid && in.st_mode == st.st_mode &&
         same_start(*options.input, out);
}

OutputError same_input_error(const stdfs::path& shown) {
  return {
      OutputProblem::SameAsInput,
      fmt::format("{} is the input file itself; write the output to another file", shown.string())};
}

std::expected<Checked, OutputError> check(const stdfs::path& shown, const OutputOptions& options) {
  if (shown.native().find('\0') != std::string::npos)
    return std::unexpected(OutputError{
        OutputProblem::CannotCreate,
        fmt::format("the output name {} holds a NUL character (U+0000), which no file name can "
                    "hold; choose another name",
                    shown_name(shown))});
  Checked c{shown, false, {}};
  struct stat& st = c.st;
  if (::lstat(shown.c_str(), &st) != 0) {
    if (errno == ENOENT) return c;
    return std::unexpected(folder_refuses(shown, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // A link's end may be anything, /proc/self/fd/1 or a device among them: the output is
    // named directly. The input behind a link is still named as the input.
    struct stat end {};
    const bool reaches = ::stat(shown.c_str(), &end) == 0;
    if (reaches && same_as_input(shown, end, options))
      return std::unexpected(same_input_error(shown));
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
  if (same_as_input(shown, st, options)) return std::unexpected(same_input_error(shown));
  if (!options.overwrite)
    return std::unexpected(OutputError{OutputProblem::Exists, exists_text(shown, options.wording)});
  if (st.st_nlink > 1) {
    const auto others = st.st_nlink - 1;
    return std::unexpected(OutputError{
        OutputProblem::HardLinked,
        fmt::format("{} has {} other hard link{}, which replacing it would leave with the old "
                    "content; remove {} first, or write the output to another file",
                    shown.string(), others, others == 1 ? "" : "s",
                    others == 1 ? "that link" : "those links")});
  }
  // In a sticky folder (such as /tmp) only a file's owner, the folder's owner or root may
  // replace a file.
  struct stat dir {};
  const stdfs::path folder = folder_of(shown);
  const uid_t me = ::geteuid();
  if (::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && me != 0 && st.st_uid != me &&
      dir.st_uid != me)
    return std::unexpected(OutputError{
        OutputProblem::CannotCreate,
        fmt::format("cannot replace {}: the folder {} is sticky, where only a file's owner may "
                    "replace it, and the file belongs to another user",
                    shown.string(), folder.string())});
  c.exists = true;
  return c;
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

// Names of ours to remove when the process is ended by a signal (async-signal-safe: fixed
// slots, lstat and unlink only); each only while it is still the file we made.
struct CleanupSlot {
  std::atomic<bool> armed{false};
  dev_t dev = 0;
  ino_t ino = 0;
  char path[PATH_MAX] = {};
};
std::array<CleanupSlot, 16> g_slots;
std::mutex g_slots_mutex;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

bool is_file(const char* path, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void remove_temps_and_die(int sig) {
  for (auto& s : g_slots)
    if (s.armed.load() && is_file(s.path, s.dev, s.ino)) ::unlink(s.path);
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

int arm_cleanup(const stdfs::path& path, dev_t dev, ino_t ino) {
  const std::string& s = path.native();
  if (s.size() >= PATH_MAX) return -1;
  std::lock_guard lock(g_slots_mutex);
  install_cleanup_handlers();
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    if (g_slots[i].armed.load()) continue;
    std::memcpy(g_slots[i].path, s.c_str(), s.size() + 1);
    g_slots[i].dev = dev;
    g_slots[i].ino = ino;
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

// What a file system answers for an operation it does not have.
bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM; }

// Gives the new file `fd` what the user set on the file it replaces: owner and group where
// this process may set them, then the permissions (the special bits only with both, the
// group's only with the group). Where the file system keeps no permissions of its own (FAT)
// nothing changes; the new file never grants what the old one did not.
std::expected<void, OutputError> keep_attributes(int fd, const struct stat& old,
                                                 const stdfs::path& shown) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(cannot_write(shown, errno));
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid)
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    if (::fstat(fd, &now) != 0) return std::unexpected(cannot_write(shown, errno));
  }
  mode_t bits = old.st_mode & 07777;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) bits &= 0777;
  if (now.st_gid != old.st_gid) bits &= ~static_cast<mode_t>(070);
  if ((now.st_mode & 07777) != bits) {
    (void)::fchmod(fd, bits);
    if (::fstat(fd, &now) != 0) return std::unexpected(cannot_write(shown, errno));
  }
  if ((now.st_mode & 0777 & ~bits) != 0)
    return std::unexpected(OutputError{
        OutputProblem::CannotCreate,
        fmt::format("cannot replace {}: its permissions ({:04o}) cannot be kept on the new "
                    "file, which would have {:04o}",
                    shown.string(), old.st_mode & 07777, now.st_mode & 07777)});
  return {};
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
  if (auto opened = file.open_new(checked->exists); !opened) return std::unexpected(opened.error());
  if (checked->exists) {
    if (auto kept = keep_attributes(file.fd_, checked->st, path); !kept)
      return std::unexpected(kept.error());
  } else if (file.method_ == Method::Placeholder) {
    auto made = file.make_placeholder();
    if (!made) return std::unexpected(made.error());
    if (!*made)  // the name was taken since the check
      return std::unexpected(
          OutputError{OutputProblem::Exists, exists_text(path, options.wording)});
  }
  return file;
}

void OutputFile::drop(Named& n) {
  if (!n.path.empty() && is_file(n.path.c_str(), n.dev, n.ino)) ::unlink(n.path.c_str());
  disarm_cleanup(n.slot);
  n = Named{};
}

namespace {

// The folder's inode flags (chattr); 0 where the file system has none.
unsigned folder_flags(const stdfs::path& dir) {
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (d < 0) return 0;
  unsigned flags = 0;
  if (::ioctl(d, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
  ::close(d);
  return flags;
}

OutputError cannot_rename(const stdfs::path& shown, const std::string& why) {
  return {OutputProblem::CannotCreate,
          fmt::format("cannot write {}: the folder {} {}, which putting the finished file in "
                      "place needs",
                      shown.string(), folder_of(shown).string(), why)};
}

}  // namespace

std::expected<void, OutputError> OutputFile::open_new(bool replacing) {
  const stdfs::path dir = folder_of(target_);
  // An append-only folder (chattr +a) takes new names but renames and removes nothing.
  const bool append_only = (folder_flags(dir) & FS_APPEND_FL) != 0;
  const std::string append_why =
      "is append-only (chattr +a): a file can be added there but not renamed";
  if (append_only && replacing) return std::unexpected(cannot_rename(shown_, append_why));
  if (!options_.named_temp) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // It is linked in through /proc (or, without /proc, by root's direct form): a
      // process that could do neither writes a named file instead. Every file system with
      // unnamed files links and renames them; the folder's own bars (append-only, sticky)
      // were looked at above and by the check. Nothing is tried under a name here, so that a
      // SIGKILL at any moment leaves nothing.
      if (::access("/proc/self/fd", F_OK) == 0 || ::geteuid() == 0) {
        method_ = Method::Unnamed;
        return {};
      }
      ::close(std::exchange(fd_, -1));
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      // Without O_TMPFILE in the kernel the flag reads as a directory open (EISDIR); a file
      // system without it says EOPNOTSUPP.
      return std::unexpected(folder_refuses(shown_, errno));
    }
  }
  if (append_only) return std::unexpected(cannot_rename(shown_, append_why));
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path name = temp_name(dir);
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ >= 0) {
      struct stat st {};
      ::fstat(fd_, &st);
      temp_ = {std::move(name), st.st_dev, st.st_ino, -1};
      temp_.slot = arm_cleanup(temp_.path, temp_.dev, temp_.ino);
      return probe_named();
    }
    if (errno != EEXIST) return std::unexpected(folder_refuses(shown_, errno));
  }
  return std::unexpected(folder_refuses(shown_, EEXIST));
}

// Tries on the stand-in itself what the end will need: a rename (which replaces a file),
// and for a new name renameat2(RENAME_NOREPLACE), else link(), else a placeholder.
std::expected<void, OutputError> OutputFile::probe_named() {
  const stdfs::path dir = folder_of(target_);
  auto move_to = [&](const stdfs::path& to, unsigned flags) -> int {
    // Armed under the new name first: a signal between the two finds one of them.
    int slot = arm_cleanup(to, temp_.dev, temp_.ino);
    const int r = flags ? ::renameat2(AT_FDCWD, temp_.path.c_str(), AT_FDCWD, to.c_str(), flags)
                        : ::rename(temp_.path.c_str(), to.c_str());
    const int e = r == 0 ? 0 : errno;
    if (e == 0) {
      disarm_cleanup(temp_.slot);
      temp_.path = to;
      temp_.slot = slot;
    } else {
      disarm_cleanup(slot);
    }
    return e;
  };
  int e = move_to(temp_name(dir), RENAME_NOREPLACE);
  if (e == 0) {
    method_ = Method::NoReplaceRename;
    return {};
  }
  if (!unsupported(e)) return std::unexpected(folder_refuses(shown_, e));
  e = move_to(temp_name(dir), 0);
  if (e != 0)
    return std::unexpected(
        cannot_rename(shown_, std::string("cannot rename files (") + errno_text(e) + ")"));
  const stdfs::path other = temp_name(dir);
  if (::link(temp_.path.c_str(), other.c_str()) == 0) {
    ::unlink(other.c_str());
    method_ = Method::Link;
  } else {
    method_ = Method::Placeholder;
  }
  return {};
}

// Creates the output's name empty and exclusively; false when the name is taken.
std::expected<bool, OutputError> OutputFile::make_placeholder() {
  int p = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (p < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(folder_refuses(shown_, errno));
  }
  struct stat st {};
  ::fstat(p, &st);
  ::close(p);
  placeholder_ = {target_, st.st_dev, st.st_ino, -1};
  placeholder_.slot = arm_cleanup(target_, st.st_dev, st.st_ino);
  return true;
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : shown_(std::move(o.shown_)),
      target_(std::move(o.target_)),
      options_(std::move(o.options_)),
      fd_(std::exchange(o.fd_, -1)),
      method_(o.method_),
      temp_(std::exchange(o.temp_, {})),
      placeholder_(std::exchange(o.placeholder_, {})),
      committed_(o.committed_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  drop(temp_);
  drop(placeholder_);
}

std::expected<int, OutputError> OutputFile::dup_fd() const {
  int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(cannot_write(shown_, errno));
  return d;
}

// Puts the file under the absent name; `taken` is set when someone took the name meanwhile.
std::expected<void, OutputError> OutputFile::take_new_name(bool& taken) {
  taken = false;
  int e = 0;
  switch (method_) {
    case Method::Unnamed:
      e = link_unnamed(fd_, target_);
      break;
    case Method::NoReplaceRename:
      if (::renameat2(AT_FDCWD, temp_.path.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) !=
          0)
        e = errno;
      break;
    case Method::Link:
      if (::link(temp_.path.c_str(), target_.c_str()) != 0) e = errno;
      break;
    case Method::Placeholder: {
      auto made = make_placeholder();
      if (!made) return std::unexpected(made.error());
      if (!*made) e = EEXIST;
      break;
    }
  }
  if (e == EEXIST) {
    taken = true;
    return {};
  }
  if (e != 0) return std::unexpected(cannot_write(shown_, e));
  if (method_ == Method::Placeholder) return replace_old();
  if (method_ == Method::Link) drop(temp_);
  disarm_cleanup(temp_.slot);
  temp_ = Named{};
  return {};
}

// Renames the new file over the name (a file being replaced, or our placeholder).
std::expected<void, OutputError> OutputFile::replace_old() {
  const stdfs::path dir = folder_of(target_);
  if (temp_.path.empty()) {
    int e = EEXIST;
    for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
      stdfs::path name = temp_name(dir);
      e = link_unnamed(fd_, name);
      if (e == 0) {
        struct stat st {};
        ::fstat(fd_, &st);
        temp_ = {std::move(name), st.st_dev, st.st_ino, -1};
        temp_.slot = arm_cleanup(temp_.path, temp_.dev, temp_.ino);
      }
    }
    if (e != 0) return std::unexpected(cannot_write(shown_, e));
  }
  if (::rename(temp_.path.c_str(), target_.c_str()) != 0)
    return std::unexpected(cannot_write(shown_, errno));  // the destructor removes temp_
  disarm_cleanup(temp_.slot);
  temp_ = Named{};
  disarm_cleanup(placeholder_.slot);
  placeholder_ = Named{};
  return {};
}

std::expected<void, OutputError> OutputFile::commit() {
  if (committed_) return {};
  const stdfs::path dir = folder_of(target_);
  // Our placeholder, still in place: the file takes its place.
  if (!placeholder_.path.empty()) {
    if (is_file(placeholder_.path.c_str(), placeholder_.dev, placeholder_.ino)) {
      if (auto r = replace_old(); !r) return r;
      sync_folder(dir);
      committed_ = true;
      return {};
    }
    disarm_cleanup(placeholder_.slot);  // someone else's now: theirs to keep
    placeholder_ = Named{};
  }
  // Two rounds: a name taken between the check and the last step is checked once more.
  for (int round = 0; round < 2; ++round) {
    auto checked = check(shown_, options_);
    if (!checked) return std::unexpected(checked.error());
    target_ = checked->target;
    if (!checked->exists) {
      bool taken = false;
      if (auto r = take_new_name(taken); !r) return r;
      if (taken) continue;
    } else {
      if (auto kept = keep_attributes(fd_, checked->st, shown_); !kept) return kept;
      if (auto r = replace_old(); !r) return r;
    }
    sync_folder(dir);
    committed_ = true;
    return {};
  }
  return std::unexpected(OutputError{OutputProblem::Exists, exists_text(shown_, options_.wording)});
}

}  // namespace murmurline::cli
