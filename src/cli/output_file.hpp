#pragma once
// The one rule for a file the user names as a command's output (`transcode`, `record
// --output` and their MCP tools):
//   - the name must be absent or an existing regular file; a device node, FIFO, socket,
//     directory or symbolic link is refused, never replaced or written through (a link's end
//     may be /proc/self/fd/1, a device or another user's file);
//   - an existing file is kept unless the caller asks to replace it (`overwrite`);
//   - the output must not be the input (the same file by device and inode, whatever name or
//     link leads to it; where either name is on an overlay file system, which shows a file
//     under a device and inode of its own, the same size, times, owner and first bytes),
//     also with `overwrite`;
//   - a name holding a NUL character is refused (the system would cut it there);
//   - a replaced file keeps its permissions, and its owner and group where this process may
//     set them (root replacing a user's file keeps the user's); the permissions that went
//     to a group are dropped when that group cannot be kept. A file with other hard links
//     is refused: replacing it would leave them with the old content, and writing into it
//     in place would leave a half-written file if the run is cut short;
//   - the data goes into an unnamed file (O_TMPFILE) in the output's folder, which is linked
//     in under the name by commit(): until then the name is untouched, and a process that
//     dies at any moment (even by SIGKILL) leaves nothing behind. A replaced file is swapped
//     by rename, so the name holds the old file or the whole new one.
//   - Where the file system has no O_TMPFILE (or cannot link it in) the data goes into a
//     named temporary file ".murmurline-XXXXXX.tmp" beside the output instead, removed on
//     every failure and, in a process that has not set its own handlers, on SIGINT,
//     SIGTERM, SIGHUP and SIGPIPE; only SIGKILL or a crash can leave it. A new name is
//     then taken by renameat2(RENAME_NOREPLACE), else by link(), else (FAT, exFAT: neither)
//     the name is created empty and exclusively at once, as a placeholder that the finished
//     file is renamed over (a SIGKILL can then also leave that empty file under the name);
//   - whatever the last step needs is tried on the folder when the file is created, before
//     any work: a folder that could not take it is refused at once, naming the folder.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace murmurline::cli {

// Who reads a refusal: each names the way to replace a file that its asker has.
enum class OutputWording {
  CommandLine,  // "--force"
  McpTool,      // the "overwrite" argument
  Plain,        // the fact alone
};

enum class OutputProblem {
  Exists,        // a regular file is there and replacing it was not asked for
  SameAsInput,   // the output is the input file
  NotRegular,    // a device, FIFO, socket, directory or symbolic link is there
  HardLinked,    // the file to replace has other hard links
  CannotCreate,  // the system or the folder refused (no folder, no permission, full disk, …)
};

struct OutputError {
  OutputProblem problem;
  std::string text;  // whole sentence for the user, naming the path
};

struct OutputOptions {
  bool overwrite = false;
  std::optional<std::filesystem::path> input;  // the file the output must not be
  OutputWording wording = OutputWording::CommandLine;
  bool named_temp = false;  // the fallback even where O_TMPFILE works (for its tests)
};

// The rule alone, for a caller that hands the writing to another process: whether `path` may
// be written now.
std::expected<void, OutputError> check_output(const std::filesystem::path& path,
                                              const OutputOptions& options);

class OutputFile {
 public:
  // Checks `path` against the rule and opens the unwritten new file (mode 0666 less the
  // umask) that commit() will put there.
  static std::expected<OutputFile, OutputError> create(const std::filesystem::path& path,
                                                       const OutputOptions& options);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();  // not committed: the new file is gone, the name as it was

  int fd() const { return fd_; }
  // A descriptor of the same file for a writer that closes its own.
  std::expected<int, OutputError> dup_fd() const;
  // Puts the file under its name, checking the rule again (the name may have changed
  // meanwhile). The descriptor stays open and writable.
  std::expected<void, OutputError> commit();
  bool committed() const { return committed_; }
  bool unnamed() const { return temp_.path.empty(); }
  // The file the name ends at (through links): what is written.
  const std::filesystem::path& target() const { return target_; }

 private:
  // How a new name is taken at the end.
  enum class Method { Unnamed, NoReplaceRename, Link, Placeholder };
  struct Named {  // a name of ours in the folder, removed unless kept
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
    int slot = -1;  // its entry for the signal handlers
  };

  OutputFile(std::filesystem::path shown, std::filesystem::path target, OutputOptions options)
      : shown_(std::move(shown)), target_(std::move(target)), options_(std::move(options)) {}
  std::expected<void, OutputError> open_new(bool replacing);
  std::expected<void, OutputError> probe_named();
  std::expected<bool, OutputError> make_placeholder();
  std::expected<void, OutputError> take_new_name(bool& taken);
  std::expected<void, OutputError> replace_old();
  void drop(Named& n);

  std::filesystem::path shown_;   // the name as the user gave it, for messages
  std::filesystem::path target_;  // the name written
  OutputOptions options_;
  int fd_ = -1;
  Method method_ = Method::Unnamed;
  Named temp_;         // the named stand-in, while it exists
  Named placeholder_;  // the output's name, held empty until the file is renamed over it
  bool committed_ = false;
};

}  // namespace murmurline::cli
