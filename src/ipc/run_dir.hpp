#pragma once
// The run directory (ipc_runtime_dir()) and the files in it, under one rule for every writer
// and every reader: the app (ipc-token, ipc-state.json), the recorder (recording.*) and the
// command line that reads them.
//
// Rules:
//   - the directory is this user's (owner = effective uid) and no symbolic link, and its
//     parent is this user's or root's and not writable by everybody unless sticky: a
//     directory someone else planted, or can swap, is refused, never used;
//   - it is private: created 0700, and one of this user's found open to others is narrowed
//     to 0700, by a reader as by a writer;
//   - a file in it is reached through the directory's descriptor (the directory checked is
//     the one used), never through a symbolic link, and is trusted only as a regular file of
//     this user; a FIFO or a device in its place fails at once (opened without blocking)
//     instead of holding the reader;
//   - a read is bounded: run files are small.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "core/unique_fd.hpp"

namespace murmurline::ipc {

// Why the directory or a file in it is not used. For the directory, `reason` is a sentence
// that names it; for a file, the reason alone ("not a regular file"), for a message such as
// "cannot read FILE: REASON".
struct RunDirError {
  bool missing = false;  // the directory (or the file) does not exist
  std::string reason;
  bool too_large = false;  // a file over the bound of its read
};

class RunDir {
 public:
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<RunDir, RunDirError> open_run_dir(bool create);
  core::UniqueFd fd_;
  std::filesystem::path path_;
};

// The run directory, checked; `create` makes it (and its parents) when missing. Without
// `create`, a missing directory is an error with `missing` set.
std::expected<RunDir, RunDirError> open_run_dir(bool create);

// A file of the run directory opened with `flags` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are
// added; with O_CREAT it is made with `mode`). Errors name the file: missing, a symbolic
// link, not a regular file, another user's, or the system's reason.
std::expected<core::UniqueFd, RunDirError> open_run_file(const RunDir& dir, const char* name,
                                                         int flags, mode_t mode = 0600);

// A file of the run directory read whole, at most `max_bytes`.
std::expected<std::string, RunDirError> read_run_file(const RunDir& dir, const char* name,
                                                      std::size_t max_bytes);

// `path` shown in a message (bytes that are not UTF-8 replaced).
std::string shown_path(const std::filesystem::path& path);

}  // namespace murmurline::ipc
