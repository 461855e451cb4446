#pragma once
// The recorder process: takes the recording lock, creates the output, records from the
// capture into it until a stop signal (or an end of its own, which it leaves in the state
// file), and tells the launcher how its start went.
#include <optional>
#include <string>

#include "cli/output_file.hpp"

namespace murmurline::cli::recording {

struct RecorderArgs {
  int report = -1;
  std::optional<std::string> output, device;
  bool overwrite = false;
  OutputWording wording = OutputWording::CommandLine;
};

// The recorder proper, in the launcher's child. Its words go to `report`: "created DEV INO"
// once the output file has its name, then "ok", or "error MESSAGE". Returns the exit status.
int record(const RecorderArgs& a, int report);

}  // namespace murmurline::cli::recording
