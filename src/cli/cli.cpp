#include "cli/cli.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_config/app_config.hpp"
#include "cli/audio_commands.hpp"
#include "cli/help.hpp"
#include "cli/record.hpp"
#include "cli/transcode.hpp"

namespace murmurline::cli {
namespace {
using json = nlohmann::json;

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

int transcribe(const help::ParsedArgs& args, const Io& io, const ClientOptions& options) {
  const bool as_json = args.has("--json");
  const std::vector<std::string>& files = args.operands;
  if (files.empty()) return usage_error(io, "transcribe", "name at least one WAV file");

  IpcClient client(options);
  int status = 0;
  // A file that failed: an empty line, or its error line naming it; the reason on standard
  // error, naming it too.
  const auto failed = [&](const std::string& file, const std::string& reason) {
    print(io.out, as_json ? json{{"file", file}, {"error", reason}}.dump(
                                -1, ' ', false, json::error_handler_t::replace) +
                                "\n"
                          : "\n");
    status = 1;
  };
  // One line per file, in order: a script can pair the lines with the files.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    // What the app would refuse is found here, and said in the words transcode uses.
    if (auto refused = transcribe_input_refusal(file)) {
      print(io.err, fmt::format("murmurline: {}: {}\n", file, *refused));
      failed(file, *refused);
      continue;
    }
    auto outcome = client.transcribe(file);
    if (!outcome) {
      // The app, its server or the token: no later file can fare better. The reason is told
      // once; this file and each one after it still get their line.
      print(io.err, fmt::format("murmurline: {}\n", outcome.error().message));
      for (std::size_t rest = i; rest < files.size(); ++rest)
        failed(files[rest], outcome.error().message);
      return 1;
    }
    if (outcome->refusal) {
      // The server's path check speaks of its own parameter: a file that changed since the
      // look above is looked at again, and only what that does not explain is its words.
      std::string reason = outcome->refusal->message;
      if (outcome->reply.status == 400)
        if (auto again = transcribe_input_refusal(file)) reason = *again;
      print(io.err, fmt::format("murmurline: {}: {}\n", file, reason));
      failed(file, reason);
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

int no_operands(const help::ParsedArgs& args, const Io& io, std::string_view command) {
  return usage_error(io, command, fmt::format("unexpected argument '{}'", args.operands[0]));
}

int health_command(const help::ParsedArgs& args, const Io& io, const ClientOptions& options) {
  if (!args.operands.empty()) return no_operands(args, io, "health");
  return health(io, options);
}

int mcp_command(const help::ParsedArgs& args, const Io& io, const ClientOptions& options) {
  if (!args.operands.empty()) return no_operands(args, io, "mcp");
  return serve_mcp(io, options);
}

int help_command(const help::ParsedArgs& args, const Io& io, const ClientOptions&) {
  if (args.operands.empty()) {
    print(io.out, help::overview_text());
    return 0;
  }
  if (args.operands.size() > 1)
    return usage_error(io, "help", fmt::format("unexpected argument '{}'", args.operands[1]));
  const std::string& topic = args.operands[0];
  if (const auto* command = help::find(topic)) {
    print(io.out, help::command_text(*command));
    return 0;
  }
  for (auto t : help::kTopics)
    if (t == topic) {
      print(io.out, help::topic_text(t));
      return 0;
    }
  return usage_error(io, "help", fmt::format("unknown command '{}'", topic));
}

// The audio commands need no app, so no client options.
template <int (*F)(const help::ParsedArgs&, const Io&)>
int without_app(const help::ParsedArgs& args, const Io& io, const ClientOptions&) {
  return F(args, io);
}

struct Command {
  std::string_view name;
  std::vector<help::OptionSpec> options;
  int (*run)(const help::ParsedArgs& args, const Io& io, const ClientOptions& options);
};

// The commands for users, each with the options it reads; every one has its help (help.hpp).
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"transcribe", {{"--json"}}, transcribe},
      {"health", {}, health_command},
      {"record",
       {{"--output", "-o", true}, {"--force", "-f"}, {"--device", "", true}},
       without_app<record_command>},
      {"stop", {}, without_app<stop_command>},
      {"status", {{"--json"}}, without_app<status_command>},
      {"transcode", {{"--float"}, {"--force", "-f"}}, without_app<transcode_command>},
      {"mcp", {}, mcp_command},
      {"help", {}, help_command},
  };
  return table;
}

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

// GNU's form: the fault in one line and where to read more.
int usage_error(const Io& io, std::string_view message) {
  print(io.err, fmt::format("murmurline: {}\nTry 'murmurline --help'.\n", message));
  return 2;
}

int usage_error(const Io& io, std::string_view command, std::string_view message) {
  print(io.err,
        fmt::format("murmurline: {0}: {1}\nTry 'murmurline {0} --help'.\n", command, message));
  return 2;
}

std::string usage_text() { return help::overview_text(); }

std::optional<int> run_command_line(const std::vector<std::string>& args, const Io& io,
                                    const ClientOptions& options) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    print(io.out, help::overview_text());
    return 0;
  }
  if (first == "--version" || first == "-V") {
    print(io.out, fmt::format("murmurline {}\n", app_config::kVersion));
    return 0;
  }
  // Not commands for users: the recorder that `record` starts in the background, and the
  // manual page that the installation writes.
  if (first == kRecorderArg) return run_recorder({args.begin() + 1, args.end()});
  if (first == kManPageArg) {
    print(io.out, help::man_page());
    return 0;
  }
  for (const auto& command : commands()) {
    if (first != command.name) continue;
    auto parsed = help::parse({args.begin() + 1, args.end()}, command.options);
    if (!parsed) return usage_error(io, command.name, parsed.error());
    if (parsed->help) {
      print(io.out, help::command_text(*help::find(command.name)));
      return 0;
    }
    return command.run(*parsed, io, options);
  }
  for (const auto& a : args) {
    if (desktop_app_argument(a)) continue;
    return usage_error(io, a.starts_with("-") ? fmt::format("unknown option '{}'", a)
                                              : fmt::format("unknown command '{}'", a));
  }
  return std::nullopt;
}

}  // namespace murmurline::cli
