/*
 * Replaces files in one step, clears up after interrupted replacements, and opens and reads files
 * with the checks made on the open descriptor. The writer and the cleaner meet only in the name of
 * the temporary file, so its prefix and suffix must stay the same in both. On the reading side a
 * path becomes a checked descriptor first, and the bounded read then works on that descriptor
 * alone. The plain whole-file read uses a stream instead. No state is kept between calls.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace murmurline::core::fs {
namespace stdfs = std::filesystem;
using core::UniqueFd;

namespace {
// For `/a/conf` this gives `.conf.tmp-`, the part of the name by which remove_stale_temps
// recognises its files.
std::string temp_prefix(const stdfs::path& path) {
  return "." + path.filename().string() + ".tmp-";
}
}  // namespace

std::expected<void, std::string> write_atomic(const stdfs::path& path, std::string_view data,
                                              mode_t mode) {
  // A bare file name has an empty parent, which stands for the current folder. The temporary file
  // has to be in the target's own folder because rename() cannot cross file systems.
  stdfs::path dir = path.parent_path().empty() ? stdfs::path(".") : path.parent_path();
  std::random_device rd;
  stdfs::path tmp = dir / fmt::format("{}{:x}", temp_prefix(path), rd());
  // O_EXCL makes a clash with an existing name an error instead of writing into that file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
  auto fail = [&](const char* what) {
    // Saved first, since close() and unlink() may change errno before the message is built.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{} {}: {}", what, path.string(), std::strerror(e)));
  };
  // open() applies the umask; set the mode exactly.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = data.data();
  std::size_t left = data.size();
  // write() may take only part of the data: of 10 bytes it may take 6, and the next turn offers
  // the remaining 4. Empty data skips the loop and yields an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Has to come before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("close {}: {}", path.string(), std::strerror(errno)));
  }
  // When `path` is itself a symbolic link, rename() replaces the link and not the file it points
  // to; link_target finds that file for callers who want it written.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("rename {}: {}", path.string(), std::strerror(e)));
  }
  // Makes the rename itself durable. Failures are ignored here because the new file is already in
  // place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

stdfs::path link_target(const stdfs::path& path) {
  stdfs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit for a chain of links
    std::error_code ec;
    if (!stdfs::is_symlink(stdfs::symlink_status(p, ec)) || ec) return p;
    stdfs::path next = stdfs::read_symlink(p, ec);
    if (ec) return p;
    // A link `cfg/app` to `../shared/app` gives `cfg/../shared/app`; the result is not normalised.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  // Reached only after 40 links, as in a loop of links; the result may then still be a link.
  return p;
}

std::size_t remove_stale_temps(const stdfs::path& path) {
  stdfs::path dir = path.parent_path().empty() ? stdfs::path(".") : path.parent_path();
  const std::string prefix = temp_prefix(path);
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened sets `ec` and gives 0; an error midway ends the scan with the
  // count so far.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // The suffix is printed without leading zeros, so it has 1 to 8 digits. For `conf`,
    // `.conf.tmp-1a2b` qualifies and `.conf.tmp-old` stays.
    std::string_view hex = std::string_view(name).substr(prefix.size());
    // write_atomic's suffix: the hex digits of one 32-bit random number.
    if (hex.empty() || hex.size() > 8 ||
        hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      continue;
    std::error_code sec;
    // symlink_status does not follow links, so a link with a matching name is left alone.
    if (!stdfs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<UniqueFd, FileError> open_regular_file(const stdfs::path& path,
                                                     const OpenOptions& options, struct stat* out) {
  auto fail = [](std::string message, bool missing = false) {
    return std::unexpected(FileError{missing, std::move(message)});
  };
  auto os_fail = [](int e) {
    return std::unexpected(FileError{e == ENOENT || e == ENOTDIR, std::strerror(e), e});
  };
  const int flags =
      options.flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(options.dir_fd, path.c_str(), flags, options.mode));
  if (!fd) {
    // Kept because the fstatat below may overwrite errno.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return os_fail(e);
    struct stat lst {};
    if (!options.follow_links &&
        (e == ELOOP || (::fstatat(options.dir_fd, path.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(lst.st_mode))))
      return fail("a symbolic link");
    // Opening a directory for writing, or a socket at all, fails before any check.
    if (e == EISDIR || e == ENXIO) return fail("not a regular file");
    return os_fail(e);
  }
  struct stat st {};
  // Asked of the descriptor and not of the path, so the file checked is the file returned even if
  // the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return os_fail(errno);
  if (out) *out = st;
  return fd;
}

std::expected<std::string, FileError> read_small_fd(int fd, std::size_t max_bytes) {
  auto too_big = [&] {
    return std::unexpected(
        FileError{false, fmt::format("larger than {} bytes", max_bytes), 0, true});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FileError{false, std::strerror(errno), errno});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_big();
  // One byte more than allowed tells a full file from one too large: with a bound of 4, reading 4
  // bytes is accepted and reading 5 is refused.
  std::string data(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileError{false, std::strerror(errno), errno});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return too_big();  // it grew while we read
  data.resize(got);
  return data;
}

std::expected<std::string, SmallReadError> read_small_file(const stdfs::path& path,
                                                           std::size_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  return read_small_fd(fd->get(), max_bytes);
}

std::expected<std::string, std::string> read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return ss.str();
}

}  // namespace murmurline::core::fs
