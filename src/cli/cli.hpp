#pragma once
// The `murmurline` command line. The process entry asks run_command_line() first: it answers
// --help, --version, `transcribe`, `health`, `record`, `stop`, `status`, `transcode`, `mcp`
// and `help` (each command's help and option reading: help.hpp) before anything of the desktop side
// runs (no display, no settings file, no log file, nothing written but what a command is asked to
// write), and returns nothing when the arguments are the desktop app's own (none, a murmurline://
// link, --automation), which then starts as before. Any other word is a usage error, answered here
// too, so a typo never starts the app.
//
// Exit statuses: 0 success; 1 the app, its server or a file said no; 2 a usage error.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client.hpp"

namespace murmurline::cli {

// Where a command reads and writes; the process entry passes the standard streams.
struct Io {
  int in_fd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The exit status of a command, or nullopt when `args` (argv without argv[0]) start the
// desktop app.
std::optional<int> run_command_line(const std::vector<std::string>& args, const Io& io = {},
                                    const ClientOptions& options = {});

// The internal first argument that prints the manual page (scripts/install writes it).
inline constexpr const char* kManPageArg = "__man-page";

// The usage text of --help: the list of commands.
std::string usage_text();

// Writes `text` to `f` at once.
void print(std::FILE* f, std::string_view text);
// A usage error in one line, then the pointer to the help (the command's own, when one is
// named); returns the exit status 2.
int usage_error(const Io& io, std::string_view message);
int usage_error(const Io& io, std::string_view command, std::string_view message);

// The Model Context Protocol server of `murmurline mcp`: JSON-RPC 2.0, one message a line,
// until the input ends. Logs go to io.err only. Returns the exit status.
int serve_mcp(const Io& io, const ClientOptions& options);

}  // namespace murmurline::cli
