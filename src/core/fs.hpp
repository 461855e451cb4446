#pragma once
// File helpers for files the program owns.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// A small file read whole, such as a run file another process writes: only a regular file,
// opened without blocking (a FIFO or a device in its place fails at once instead of holding
// the reader), and at most `max_bytes`. `missing` tells "not there" from every other failure;
// `message` is the reason alone, without the path.
struct SmallReadError {
  bool missing = false;
  std::string message;
};
std::expected<std::string, SmallReadError> read_small_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes);

// Whole file as bytes; an error names the path.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace murmurline::core::fs
