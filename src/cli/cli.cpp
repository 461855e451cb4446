#include "cli/cli.hpp"

#include <fmt/format.h>

#include "app_config/app_config.hpp"
#include "cli/audio_commands.hpp"
#include "cli/record.hpp"
#include "core/paths.hpp"
#include "models/catalogue.hpp"
#include "settings/settings.hpp"

namespace murmurline::cli {
namespace {

std::string shown(const std::optional<std::filesystem::path>& p) {
  return p ? p->string() : std::string("(no home folder found)");
}

void print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int usage_error(const Io& io, std::string_view message) {
  print(io.err, fmt::format("murmurline: {}\n\n{}", message, usage_text()));
  return 2;
}

int health(const Io& io, const ClientOptions& options) {
  IpcClient client(options);
  auto version = client.health();
  if (!version) {
    print(io.err, fmt::format("murmurline: {}\n", version.error().message));
    return 1;
  }
  print(io.out, fmt::format("Murmurline {} is running; its local server answers on 127.0.0.1:{}\n",
                            *version, options.port));
  return 0;
}

int transcribe(const std::vector<std::string>& args, const Io& io, const ClientOptions& options) {
  bool as_json = false;
  std::vector<std::string> files;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "--json") {
      as_json = true;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      return usage_error(io, fmt::format("transcribe: unknown option {}", a));
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return usage_error(io, "transcribe: name at least one WAV file");

  IpcClient client(options);
  int status = 0;
  for (const auto& file : files) {
    auto outcome = client.transcribe(file);
    if (!outcome) {
      // The app, its server or the token: no later file can fare better.
      print(io.err, fmt::format("murmurline: {}\n", outcome.error().message));
      return 1;
    }
    if (as_json) print(io.out, outcome->reply.body + "\n");
    if (outcome->refusal) {
      print(io.err, fmt::format("murmurline: {}: {}\n", file, outcome->refusal->message));
      status = 1;
    } else if (!as_json) {
      print(io.out, outcome->reply.text + "\n");
    }
  }
  return status;
}

bool starts_desktop_app(const std::string& arg) {
  return arg == "--automation" || arg.rfind("--", 0) != 0;
}

}  // namespace

std::string usage_text() {
  auto settings_file = settings::settings_path();
  auto logs = core::paths::app_log_dir();
  auto models = models::hf_hub_cache_dir();
  return fmt::format(
      "Usage: murmurline [COMMAND]\n"
      "\n"
      "With no command, starts the Murmurline desktop app (a murmurline:// link given as the\n"
      "argument goes to the app that is already running).\n"
      "\n"
      "Commands:\n"
      "  transcribe [--json] FILE.wav [FILE.wav ...]\n"
      "                  transcribe WAV files with the running app's loaded model; prints one\n"
      "                  transcript per file, in order (--json: the app's reply as it is)\n"
      "  health          tell whether the running app's local server answers (exit 0 or 1)\n"
      "  record [--output FILE] [--device NAME]\n"
      "                  record the microphone into a 16 kHz mono WAV file in the background;\n"
      "                  prints the file's path at once (one recording at a time)\n"
      "  stop            end the recording and finalize its file; prints its path and length\n"
      "  status [--json] tell whether a recording runs, since when and into which file\n"
      "  transcode [--float] IN OUT\n"
      "                  convert an audio file (WAV, FLAC, Ogg Vorbis or Opus, MP3, …) to a\n"
      "                  16 kHz mono WAV file (16-bit, or 32-bit float with --float)\n"
      "  mcp             a Model Context Protocol server on standard input and output, with\n"
      "                  the tools record, stop, status, transcode and transcribe (for AI agents)\n"
      "  --help, -h      show this help\n"
      "  --version, -V   show the version\n"
      "\n"
      "transcribe and health (and mcp's transcribe tool) need the desktop app running with\n"
      "Settings > MCP Server turned on; they reach it on 127.0.0.1:{} only. record, stop,\n"
      "status and transcode work without the app. Exit status: 0 success, 1 failure,\n"
      "2 usage error.\n"
      "\n"
      "Environment:\n"
      "  MURMURLINE_HOME          run directory MURMURLINE_HOME/run (else XDG_DATA_HOME, HOME\n"
      "                           or TMPDIR decide it, as below)\n"
      "  XDG_CONFIG_HOME          folder of the settings (default ~/.config)\n"
      "  XDG_DATA_HOME            folder of the logs and the run directory (default "
      "~/.local/share)\n"
      "  HF_HOME, HUGGINGFACE_HUB_CACHE\n"
      "                           where downloaded models are kept\n"
      "  ORT_DYLIB_PATH           the ONNX Runtime library to load\n"
      "  DO_NOT_TRACK, MURMURLINE_NO_TELEMETRY\n"
      "                           set to 1 to send no anonymous usage statistics\n"
      "\n"
      "Files:\n"
      "  settings       {}\n"
      "  logs           {}\n"
      "  models         {}\n"
      "  run directory  {} (ipc-token, ipc-state.json:\n"
      "                 written by the app for these commands; recording.json and\n"
      "                 recording.lock: the running recording)\n"
      "  recordings     {} (where record puts a file without --output)\n",
      ipc::kIpcPort, shown(settings_file), shown(logs), models ? models->string() : models.error(),
      ipc::ipc_runtime_dir().string(), recordings_dir().string());
}

std::optional<int> run_command_line(const std::vector<std::string>& args, const Io& io,
                                    const ClientOptions& options) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    print(io.out, usage_text());
    return 0;
  }
  if (first == "--version" || first == "-V") {
    print(io.out, fmt::format("murmurline {}\n", app_config::kVersion));
    return 0;
  }
  if (first == "transcribe") return transcribe(args, io, options);
  if (first == "health") {
    if (args.size() > 1) return usage_error(io, "health takes no arguments");
    return health(io, options);
  }
  if (first == "record") return record_command(args, io);
  if (first == "stop") return stop_command(args, io);
  if (first == "status") return status_command(args, io);
  if (first == "transcode") return transcode_command(args, io);
  if (first == kRecorderArg) return run_recorder({args.begin() + 1, args.end()});
  if (first == "mcp") {
    if (args.size() > 1) return usage_error(io, "mcp takes no arguments");
    return serve_mcp(io, options);
  }
  for (const auto& a : args)
    if (!starts_desktop_app(a)) return usage_error(io, fmt::format("unknown option {}", a));
  return std::nullopt;
}

}  // namespace murmurline::cli
