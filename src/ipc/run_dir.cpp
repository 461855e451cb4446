/*
 * Opens the run directory, checks it through its descriptor, and reaches the files in it relative
 * to that descriptor. open_run_dir() comes first, since the RunDir it returns is what
 * open_run_file() needs; read_run_file() builds on the latter. Failures at each stage come back as
 * a RunDirError, and descriptors close themselves on every early return.
 */
#include "ipc/run_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "ipc/ipc.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::ipc {
namespace stdfs = std::filesystem;
using murmur::base::os_error_text;

std::string shown_path(const stdfs::path& p) { return murmur::base::lossy_utf8(p.native()); }

std::expected<RunDir, RunDirError> open_run_dir(bool create) {
  const stdfs::path dir = ipc_runtime_dir();
  const stdfs::path parent = dir.parent_path();
  auto fail = [&](std::string message, bool missing = false) {
    return std::unexpected(RunDirError{missing, std::move(message)});
  };
  if (create) {
    if (!parent.empty()) {
      std::error_code ec;
      stdfs::create_directories(parent, ec);
      if (ec) return fail(fmt::format("cannot create {}: {}", shown_path(parent), ec.message()));
    }
    // The last level is made separately from its parents so that it is private from the start.
    // EEXIST is no failure here: whatever already has the name is judged by the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("cannot create {}: {}", shown_path(dir), os_error_text(errno)));
  }
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // errno is saved because lstat() may overwrite it. The open has already failed at this point;
    // lstat() only serves to choose a clearer message for a symbolic link.
    const int e = errno;
    struct stat lst {};
    if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return fail(fmt::format("run directory {} is a symbolic link", shown_path(dir)));
    // Only this case sets `missing`, so a caller can tell an absent directory from a refused one.
    // A missing parent ends here too when `create` is false.
    if (e == ENOENT) return fail(fmt::format("there is no {}", shown_path(dir)), true);
    if (e == ENOTDIR)
      return fail(fmt::format("run directory {} is not a directory", shown_path(dir)));
    return fail(fmt::format("cannot open {}: {}", shown_path(dir), os_error_text(e)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(fmt::format("cannot open {}: {}", shown_path(dir), os_error_text(errno)));
  // The owner comes from fstat() on the open descriptor, so the answer holds for the directory in
  // use even if its name is pointed elsewhere meanwhile.
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("run directory {} is owned by another user", shown_path(dir)));
  {
    core::UniqueFd pfd(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat pst {};
    if (!pfd || ::fstat(pfd.get(), &pst) != 0)
      return fail(fmt::format("cannot open {}: {}", shown_path(parent), os_error_text(errno)));
    if (pst.st_uid != ::geteuid() && pst.st_uid != 0)
      return fail(fmt::format("folder {} of the run directory is owned by another user",
                              shown_path(parent)));
    // Whoever can write to the parent could rename or replace the run directory, unless the sticky
    // bit limits that to owners: mode 1777 passes, 0777 is refused.
    if ((pst.st_mode & S_IWOTH) && !(pst.st_mode & S_ISVTX))
      return fail(fmt::format("folder {} of the run directory is writable by everybody",
                              shown_path(parent)));
  }
  // Mode 0755 leaves 055 after the mask and is narrowed; 0700 leaves 0 and skips the call. This
  // follows the owner check, so only a directory of this user is changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return fail(fmt::format("cannot make {} private: {}", shown_path(dir), os_error_text(errno)));
  RunDir out;
  out.fd_ = std::move(fd);
  out.path_ = dir;
  return out;
}

namespace {
// A system error number, when there is one, takes precedence over the helper's own message.
RunDirError run_file_error(const core::fs::FileError& e) {
  return RunDirError{e.missing, e.os_error ? os_error_text(e.os_error) : e.message, e.too_large};
}
}  // namespace

std::expected<core::UniqueFd, RunDirError> open_run_file(const RunDir& dir, const char* name,
                                                         int flags, mode_t mode) {
  struct stat st {};
  // The name is resolved against the checked directory's descriptor, not its path. The call also
  // fills `st`, which the owner check below relies on.
  auto fd = core::fs::open_regular_file(
      name, {.flags = flags, .mode = mode, .follow_links = false, .dir_fd = dir.fd()}, &st);
  if (!fd) return std::unexpected(run_file_error(fd.error()));
  if (st.st_uid != ::geteuid()) return std::unexpected(RunDirError{false, "owned by another user"});
  return std::move(*fd);
}

std::expected<std::string, RunDirError> read_run_file(const RunDir& dir, const char* name,
                                                      std::size_t max_bytes) {
  // Without O_CREAT an absent file is not made but reported, with `missing` carried over from the
  // open.
  auto fd = open_run_file(dir, name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto text = core::fs::read_small_fd(fd->get(), max_bytes);
  if (!text) return std::unexpected(run_file_error(text.error()));
  return std::move(*text);
}

}  // namespace murmurline::ipc
