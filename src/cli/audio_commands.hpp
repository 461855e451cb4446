#pragma once
// The command line's audio commands, which need no running app: record, stop, status,
// transcode (and the recorder that `record` starts). `args` start with the command word.
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace murmurline::cli {

int record_command(const std::vector<std::string>& args, const Io& io);
int stop_command(const std::vector<std::string>& args, const Io& io);
int status_command(const std::vector<std::string>& args, const Io& io);
int transcode_command(const std::vector<std::string>& args, const Io& io);

}  // namespace murmurline::cli
