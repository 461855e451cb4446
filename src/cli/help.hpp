#pragma once
// The command line's help, held once: one table of commands from which `murmurline --help`,
// `murmurline COMMAND --help` (and `-h`, and `murmurline help COMMAND`) and the manual page
// (`murmurline __man-page`, installed as murmurline(1)) are all rendered, so that they cannot
// say different things. Also the one option reader every command parses its arguments with,
// so that every usage error has one wording and points to the command's own help.
//
// Rules:
//   - a command's help says its usage, what it does, its options, its exit statuses and an
//     example, on standard output; --help and -h are options of every command and win over
//     any other fault of the same command line;
//   - options follow GNU's form: --name, --name=VALUE or --name VALUE, a short -x where the
//     command has one, "--" ends the options; an operand may begin with "-" only after "--".
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline::cli::help {

struct OptionHelp {
  std::string flags;  // as shown: "-o, --output FILE"
  std::string text;
};

struct StatusHelp {
  int code;
  std::string text;
};

struct CommandHelp {
  std::string name;
  std::string synopsis;  // after "murmurline ": "transcribe [--json] FILE.wav [FILE.wav ...]"
  std::string summary;   // one line, in the list of commands
  std::vector<std::string> paragraphs;
  std::vector<OptionHelp> options;  // besides -h, --help, which every command has
  std::vector<StatusHelp> statuses;
  std::vector<std::string> examples;  // command lines
};

// Every command, in the order of the list.
const std::vector<CommandHelp>& commands();
const CommandHelp* find(std::string_view name);

// The help of one command, as `murmurline COMMAND --help` prints it.
std::string command_text(const CommandHelp& command);
// The short list of `murmurline --help`.
std::string overview_text();
// `murmurline help environment` and `murmurline help files` (with this user's paths).
inline constexpr std::string_view kTopics[] = {"environment", "files"};
std::string topic_text(std::string_view topic);
// The manual page in roff (man(7) macros): every command's help, the environment and files.
std::string man_page();

// How one command's options are read.
struct OptionSpec {
  std::string_view long_name;   // "--output"
  std::string_view short_name;  // "-o", or empty
  bool takes_value = false;
};

struct ParsedArgs {
  bool help = false;
  std::set<std::string, std::less<>> flags;                // by long name
  std::map<std::string, std::string, std::less<>> values;  // by long name
  std::vector<std::string> operands;
  bool has(std::string_view long_name) const { return flags.contains(long_name); }
};

// Reads `args` (after the command word) against `specs`. The error is the usage error's
// text ("unknown option '--x'", "option '--output' needs a value" …), without the command.
std::expected<ParsedArgs, std::string> parse(const std::vector<std::string>& args,
                                             const std::vector<OptionSpec>& specs);

}  // namespace murmurline::cli::help
