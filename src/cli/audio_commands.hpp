#pragma once
// The command line's audio commands, which need no running app: record, stop, status,
// transcode. `args` are the command's options and operands as help::parse read them.
#include "cli/cli.hpp"
#include "cli/help.hpp"

namespace murmurline::cli {

int record_command(const help::ParsedArgs& args, const Io& io);
int stop_command(const help::ParsedArgs& args, const Io& io);
int status_command(const help::ParsedArgs& args, const Io& io);
int transcode_command(const help::ParsedArgs& args, const Io& io);

}  // namespace murmurline::cli
