#include "cli/audio_commands.hpp"

#include <fmt/format.h>

#include <optional>

#include "cli/record.hpp"
#include "cli/transcode.hpp"

namespace murmurline::cli {
namespace {

int failure(const Io& io, std::string_view message) {
  print(io.err, fmt::format("murmurline: {}\n", message));
  return 1;
}

}  // namespace

int record_command(const std::vector<std::string>& args, const Io& io) {
  RecordRequest request;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if ((a == "--output" || a == "-o") && has_value) {
      request.output = args[++i];
    } else if (a == "--device" && has_value) {
      request.device = args[++i];
    } else if (a == "--force" || a == "-f") {
      request.overwrite = true;
    } else if (a == "--output" || a == "-o" || a == "--device") {
      return usage_error(io, fmt::format("record: {} needs a value", a));
    } else {
      return usage_error(io, fmt::format("record: unknown argument {}", a));
    }
  }
  auto started = start_recording(request);
  if (!started) return failure(io, started.error());
  if (started->previous) print(io.err, fmt::format("murmurline: note: {}\n", *started->previous));
  print(io.out, started->file.string() + "\n");
  return 0;
}

int stop_command(const std::vector<std::string>& args, const Io& io) {
  if (args.size() > 1) return usage_error(io, "stop takes no arguments");
  auto stopped = stop_recording();
  if (!stopped) return failure(io, stopped.error());
  print(io.out, stopped_text(*stopped) + "\n");
  return 0;
}

int status_command(const std::vector<std::string>& args, const Io& io) {
  bool as_json = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--json")
      return usage_error(io, fmt::format("status: unknown option '{}'", args[i]));
    as_json = true;
  }
  auto status = recording_status();
  if (!status) return failure(io, status.error());
  print(io.out, (as_json ? status_json(*status) : status_text(*status)) + "\n");
  return 0;
}

int transcode_command(const std::vector<std::string>& args, const Io& io) {
  std::vector<std::string> files;
  TranscodeOptions options;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "--float") {
      options.format = audio::wav::WavOutFormat::Float32;
    } else if (!options_done && (a == "--force" || a == "-f")) {
      options.overwrite = true;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      return usage_error(io, fmt::format("transcode: unknown option '{}'", a));
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2)
    return usage_error(io, "transcode: name the input file and the output file");
  auto result = transcode_file(files[0], files[1], options);
  if (!result) return failure(io, result.error());
  print(io.out, transcoded_text(files[1], *result) + "\n");
  if (result->damage) {
    print(io.err, fmt::format("murmurline: {}\n", *result->damage));
    return kTranscodeDamagedStatus;
  }
  return 0;
}

}  // namespace murmurline::cli
