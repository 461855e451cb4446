/*
 * Turns parsed arguments into calls on the recorder and the transcoder, and their results into
 * text and an exit status. Each command rejects a wrong operand count through usage_error (status
 * 2) before it makes its one call. Results go to io.out, errors and notes to io.err, so a script
 * can read the output alone.
 */
#include "cli/audio_commands.hpp"

#include <fmt/format.h>

#include <optional>

#include "cli/record.hpp"
#include "cli/transcode.hpp"

namespace murmurline::cli {
namespace {

// For a well-formed command whose work failed: status 1 and no pointer to --help, unlike
// usage_error.
int failure(const Io& io, std::string_view message) {
  print(io.err, fmt::format("murmurline: {}\n", message));
  return 1;
}

}  // namespace

int record_command(const help::ParsedArgs& args, const Io& io) {
  if (!args.operands.empty())
    return usage_error(io, "record", fmt::format("unexpected argument '{}'", args.operands[0]));
  RecordRequest request;
  if (auto o = args.values.find("--output"); o != args.values.end()) request.output = o->second;
  if (auto d = args.values.find("--device"); d != args.values.end()) request.device = d->second;
  request.overwrite = args.has("--force");
  auto started = start_recording(request);
  if (!started) return failure(io, started.error());
  // A note does not fail the command: the recording has started, so the status stays 0 and io.out
  // gets just the file's path.
  if (started->previous) print(io.err, fmt::format("murmurline: note: {}\n", *started->previous));
  print(io.out, started->file.string() + "\n");
  return 0;
}

int stop_command(const help::ParsedArgs& args, const Io& io) {
  if (!args.operands.empty())
    return usage_error(io, "stop", fmt::format("unexpected argument '{}'", args.operands[0]));
  auto stopped = stop_recording();
  if (!stopped) return failure(io, stopped.error());
  print(io.out, stopped_text(*stopped) + "\n");
  return 0;
}

int status_command(const help::ParsedArgs& args, const Io& io) {
  if (!args.operands.empty())
    return usage_error(io, "status", fmt::format("unexpected argument '{}'", args.operands[0]));
  auto status = recording_status();
  if (!status) return failure(io, status.error());
  print(io.out, (args.has("--json") ? status_json(*status) : status_text(*status)) + "\n");
  return 0;
}

int transcode_command(const help::ParsedArgs& args, const Io& io) {
  const std::vector<std::string>& files = args.operands;
  TranscodeOptions options;
  if (args.has("--float")) options.format = audio::wav::WavOutFormat::Float32;
  options.overwrite = args.has("--force");
  // Must come before files[0] and files[1] are read, since indexing a vector past its end is
  // undefined.
  if (files.size() != 2)
    return usage_error(io, "transcode", "name the input file and the output file");
  auto result = transcode_file(files[0], files[1], options);
  if (!result) return failure(io, result.error());
  print(io.out, transcoded_text(files[1], *result) + "\n");
  // Damage still comes with a result, so the summary is already printed; the status tells the
  // caller about it.
  if (result->damage) {
    print(io.err, fmt::format("murmurline: {}\n", *result->damage));
    return kTranscodeDamagedStatus;
  }
  return 0;
}

}  // namespace murmurline::cli
