#include "cli/cli.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_config/app_config.hpp"
#include "cli/audio_commands.hpp"
#include "cli/record.hpp"
#include "core/paths.hpp"
#include "models/catalogue.hpp"
#include "settings/settings.hpp"

namespace murmurline::cli {
namespace {
using json = nlohmann::json;

std::string shown(const std::optional<std::filesystem::path>& p) {
  return p ? p->string() : std::string("(no home folder found)");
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

// A transcript on one line of its own: a line break inside it is shown as a space (--json
// keeps the text exact).
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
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
      return usage_error(io, fmt::format("transcribe: unknown option '{}'", a));
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return usage_error(io, "transcribe: name at least one WAV file");

  IpcClient client(options);
  int status = 0;
  // One line per file, in order: a script can pair the lines with the files.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    auto outcome = client.transcribe(file);
    if (!outcome) {
      // The app, its server or the token: no later file can fare better. The reason is told
      // once; this file and each one after it still get their line.
      print(io.err, fmt::format("murmurline: {}\n", outcome.error().message));
      const std::string line = as_json ? json{{"error", outcome.error().message}}.dump(
                                             -1, ' ', false, json::error_handler_t::replace)
                                       : std::string();
      for (std::size_t rest = i; rest < files.size(); ++rest) print(io.out, line + "\n");
      return 1;
    }
    if (outcome->refusal) {
      if (as_json)
        print(io.out, outcome->reply.status != 0
                          ? outcome->reply.body + "\n"
                          : json{{"error", outcome->refusal->message}}.dump(
                                -1, ' ', false, json::error_handler_t::replace) +
                                "\n");
      else
        print(io.out, "\n");
      print(io.err, fmt::format("murmurline: {}: {}\n", file, outcome->refusal->message));
      status = 1;
    } else if (outcome->no_speech) {
      // The app's word for silence is not a transcript: no text, and a note on its own.
      print(io.out, as_json ? json{{"text", ""}, {"no_speech", true}}.dump() + "\n" : "\n");
      print(io.err, fmt::format("murmurline: {}: no speech detected\n", file));
    } else {
      print(io.out, (as_json ? outcome->reply.body : one_line(outcome->reply.text)) + "\n");
    }
  }
  return status;
}

int help(const std::vector<std::string>&, const Io& io, const ClientOptions&) {
  print(io.out, usage_text());
  return 0;
}

int version(const std::vector<std::string>&, const Io& io, const ClientOptions&) {
  print(io.out, fmt::format("murmurline {}\n", app_config::kVersion));
  return 0;
}

int health_command(const std::vector<std::string>& args, const Io& io,
                   const ClientOptions& options) {
  if (args.size() > 1) return usage_error(io, "health takes no arguments");
  return health(io, options);
}

int mcp_command(const std::vector<std::string>& args, const Io& io, const ClientOptions& options) {
  if (args.size() > 1) return usage_error(io, "mcp takes no arguments");
  return serve_mcp(io, options);
}

struct Command {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args, const Io& io, const ClientOptions& options);
};

// The audio commands need no app, so no client options.
template <int (*F)(const std::vector<std::string>&, const Io&)>
int without_app(const std::vector<std::string>& args, const Io& io, const ClientOptions&) {
  return F(args, io);
}

// The recorder that `record` starts in the background (not a command for users).
int recorder_command(const std::vector<std::string>& args, const Io&, const ClientOptions&) {
  return run_recorder({args.begin() + 1, args.end()});
}

// Every word the program answers itself, as the first argument. A first argument that is
// not here and not the desktop app's own is a usage error.
constexpr Command kCommands[] = {
    {"--help", help},
    {"-h", help},
    {"--version", version},
    {"-V", version},
    {"transcribe", transcribe},
    {"health", health_command},
    {"record", without_app<record_command>},
    {"stop", without_app<stop_command>},
    {"status", without_app<status_command>},
    {"transcode", without_app<transcode_command>},
    {"mcp", mcp_command},
    {kRecorderArg, recorder_command},
};

// What the desktop app is started with: a murmurline:// link (a browser's sign-in, the
// desktop entry) and WebDriver's switch.
bool desktop_app_argument(const std::string& arg) {
  return arg.starts_with("murmurline://") || arg == "--automation";
}

}  // namespace

void print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// GNU's form: the fault in one line and where to read more; the whole help only on --help.
int usage_error(const Io& io, std::string_view message) {
  print(io.err, fmt::format("murmurline: {}\nTry 'murmurline --help'.\n", message));
  return 2;
}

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
      "                  line per file, in order: its transcript, or an empty line for a file\n"
      "                  without speech or one that failed (the reason on standard error);\n"
      "                  a line break inside a transcript is shown as a space.\n"
      "                  --json: one JSON object per line, the app's reply ({{\"text\": ...}} or\n"
      "                  {{\"error\": ...}}), and {{\"text\": \"\", \"no_speech\": true}} for no "
      "speech.\n"
      "                  A file may take as long as the app needs; the wait ends when the\n"
      "                  app no longer answers at all (stopped or hung)\n"
      "  health          tell whether the running app's local server answers (exit 0 or 1)\n"
      "  record [--output FILE [--force]] [--device NAME]\n"
      "                  record the microphone into a 16 kHz mono WAV file in the background;\n"
      "                  prints the file's path at once (one recording at a time)\n"
      "  stop            end the recording and finalize its file; prints its path and length\n"
      "                  (a recording that ended without a stop: its end, exit status 1)\n"
      "  status [--json] tell whether a recording runs, since when and into which file, or\n"
      "                  when, why and how long the last one ended without a stop\n"
      "  transcode [--float] [--force] IN OUT\n"
      "                  convert an audio file (WAV, FLAC, Ogg Vorbis or Opus, MP3, …) to a\n"
      "                  16 kHz mono WAV file (16-bit, or 32-bit float with --float); a\n"
      "                  damaged Ogg file or a cut-short Ogg or WAV file is converted as far\n"
      "                  as it can be read, with what is missing on standard error and exit\n"
      "                  status 3\n"
      "  mcp             a Model Context Protocol server on standard input and output, with\n"
      "                  the tools record, stop, status, transcode and transcribe (for AI agents)\n"
      "  --help, -h      show this help\n"
      "  --version, -V   show the version\n"
      "\n"
      "transcribe and health (and mcp's transcribe tool) need the desktop app running with\n"
      "Settings > MCP Server turned on; they reach it on 127.0.0.1:{} only, and send nothing\n"
      "on a connection before the kernel shows this user's Murmurline at its other end\n"
      "(after an update, restart the app: an older build running is not trusted). record, stop,\n"
      "status and transcode work without the app. Exit status: 0 success, 1 failure,\n"
      "2 usage error, 3 (transcode) written from a damaged input.\n"
      "\n"
      "Output files (record --output, transcode OUT): a new file, or an existing regular file\n"
      "only with --force (-f), which replaces it whole; never the input itself, a symbolic\n"
      "link, a device, FIFO or directory. transcode writes an unnamed file in OUT's folder and\n"
      "gives it the name only when complete: an interrupted run leaves nothing (where the file\n"
      "system has no unnamed files, a hidden .murmurline-*.tmp there, removed on failure and\n"
      "on SIGINT, SIGTERM, SIGHUP and SIGPIPE).\n"
      "\n"
      "Environment:\n"
      "  MURMURLINE_HOME          run directory MURMURLINE_HOME/run (else XDG_DATA_HOME, HOME\n"
      "                           or TMPDIR decide it, as below)\n"
      "  XDG_CONFIG_HOME          folder of the settings (default ~/.config)\n"
      "  XDG_DATA_HOME            folder of the logs and the run directory (default "
      "~/.local/share)\n"
      "  HUGGINGFACE_HUB_CACHE, TRANSFORMERS_CACHE, HF_HOME\n"
      "                           where the Whisper engine looks for an installed Whisper\n"
      "                           model: the first of these that is set (HF_HOME with \"hub\"\n"
      "                           added), else the models folder below. They change nothing\n"
      "                           else: Whisper downloads always go to the models folder, and\n"
      "                           the other models are always read from it\n"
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
  for (const auto& command : kCommands)
    if (args[0] == command.name) return command.run(args, io, options);
  for (const auto& a : args) {
    if (desktop_app_argument(a)) continue;
    return usage_error(io, a.starts_with("-") ? fmt::format("unknown option '{}'", a)
                                              : fmt::format("unknown command '{}'", a));
  }
  return std::nullopt;
}

}  // namespace murmurline::cli
