#pragma once
// File helpers for files the program owns.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace murmurline::core::fs {

// Writes `data` to `path` atomically: a temp file in the same folder, fsync, rename,
// then fsync of the folder. A crash at any point leaves the old or the new file.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view data, mode_t mode = 0600);

// The file a chain of symbolic links at `path` ends at (`path` itself when it is no link);
// the target need not exist. Relative links count from the folder of the link.
std::filesystem::path link_target(const std::filesystem::path& path);

// Removes the temporary files that write_atomic leaves for `path` when the process is
// killed between creating and renaming one (".<name>.tmp-<hex>" beside it), and nothing
// else. Returns how many were removed. Only for a start-up, before the first write.
std::size_t remove_stale_temps(const std::filesystem::path& path);

// Why a file was not opened or read. `missing` tells "not there" from every other failure;
// `message` is the reason alone, without the path ("not a regular file", "a symbolic link", or
// the system's words).
struct FileError {
  bool missing = false;
  std::string message;
  int os_error = 0;        // the errno behind `message`, 0 when the reason is the program's own
  bool too_large = false;  // over the bound of a bounded read
};
using SmallReadError = FileError;

// How a file named by someone else (a file, a setting, another process, an agent) is opened.
struct OpenOptions {
  int flags = O_RDONLY;      // O_NONBLOCK, O_NOCTTY and O_CLOEXEC are added
  mode_t mode = 0600;        // with O_CREAT
  bool follow_links = true;  // false: a symbolic link at the name is refused (O_NOFOLLOW)
  int dir_fd = AT_FDCWD;     // where a relative name starts
};

// The one way such a file is opened: without blocking, so that a FIFO, a device or a socket in
// its place fails at once instead of holding the caller, and kept only when the descriptor is a
// regular file; `st`, when given, receives its fstat. I/O on the descriptor blocks as usual
// afterwards (O_NONBLOCK is cleared).
std::expected<core::UniqueFd, FileError> open_regular_file(const std::filesystem::path& path,
                                                           const OpenOptions& options = {},
                                                           struct stat* st = nullptr);

// A small file read whole, such as a run file another process writes: opened as
// open_regular_file does, and at most `max_bytes`.
std::expected<std::string, SmallReadError> read_small_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes);
// The same, of a descriptor open_regular_file gave.
std::expected<std::string, FileError> read_small_fd(int fd, std::size_t max_bytes);

// Whole file as bytes; an error names the path.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace murmurline::core::fs
