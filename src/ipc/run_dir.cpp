#include "ipc/run_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("cannot create {}: {}", shown_path(dir), os_error_text(errno)));
  }
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    struct stat lst {};
    if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return fail(fmt::format("run directory {} is a symbolic link", shown_path(dir)));
    if (e == ENOENT) return fail(fmt::format("there is no {}", shown_path(dir)), true);
    if (e == ENOTDIR)
      return fail(fmt::format("run directory {} is not a directory", shown_path(dir)));
    return fail(fmt::format("cannot open {}: {}", shown_path(dir), os_error_text(e)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(fmt::format("cannot open {}: {}", shown_path(dir), os_error_text(errno)));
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
    if ((pst.st_mode & S_IWOTH) && !(pst.st_mode & S_ISVTX))
      return fail(fmt::format("folder {} of the run directory is writable by everybody",
                              shown_path(parent)));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return fail(fmt::format("cannot make {} private: {}", shown_path(dir), os_error_text(errno)));
  RunDir out;
  out.fd_ = std::move(fd);
  out.path_ = dir;
  return out;
}

std::expected<core::UniqueFd, RunDirError> open_run_file(const RunDir& dir, const char* name,
                                                         int flags, mode_t mode) {
  auto fail = [](std::string reason, bool missing = false) {
    return std::unexpected(RunDirError{missing, std::move(reason)});
  };
  core::UniqueFd fd(
      ::openat(dir.fd(), name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT) return fail(os_error_text(e), true);
    struct stat lst {};
    if (e == ELOOP ||
        (::fstatat(dir.fd(), name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)))
      return fail("a symbolic link");
    // Opening a directory for writing, or a socket at all, fails before any check.
    if (e == EISDIR || e == ENXIO) return fail("not a regular file");
    return fail(os_error_text(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  return fd;
}

std::expected<std::string, RunDirError> read_run_file(const RunDir& dir, const char* name,
                                                      std::size_t max_bytes) {
  auto fd = open_run_file(dir, name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto too_big = [&] {
    return std::unexpected(RunDirError{false, fmt::format("larger than {} bytes", max_bytes)});
  };
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return too_big();
  std::string data(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd->get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(RunDirError{false, os_error_text(errno)});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return too_big();  // it grew while we read
  data.resize(got);
  return data;
}

}  // namespace murmurline::ipc
