/*
 * Renders the program's command line help from tables built in code, once as plain text for a
 * terminal and once as a roff manual page, and reads a command's arguments. commands() builds the
 * command table at its first call and command_text(), overview_text() and man_page() format it;
 * the environment and files lists are shared the same way by topic_text() and man_page(), so an
 * edited row reaches both outputs. Terminal text is laid out by wrap() and item(), manual text is
 * escaped by roff(), and neither takes the other's result. parse() stands apart: it works from the
 * specs its caller passes and never looks at the table.
 */
#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app_config/app_config.hpp"
#include "cli/record.hpp"
#include "core/paths.hpp"
#include "ipc/ipc.hpp"
#include "models/catalogue.hpp"
#include "settings/settings.hpp"

namespace murmurline::cli::help {
namespace {

// The last column wrap() may fill, so a full line still leaves one column free on an 80-column
// terminal.
constexpr std::size_t kWidth = 79;

// Said by each command that reaches the running app.
std::string app_needed(std::string_view who) {
  // `who` opens the sentence and has to bring its own verb: "Needs" gives "Needs the desktop app
  // running ...", "Its transcribe tool needs" gives the variant for mcp. The port comes from the
  // ipc constant, so the help follows a change of it.
  return fmt::format(
      "{} the desktop app running with Settings > MCP Server turned on. The app is reached on "
      "127.0.0.1:{} only, and nothing is sent on a connection before the kernel shows this "
      "user's Murmurline at its other end (after an update, restart the app: an older build "
      "running is not trusted).",
      who, ipc::kIpcPort);
}

// Said by each command that writes a file.
const std::string kOutputFiles =
    "The output file is a new file, or an existing regular file only with --force (-f), which "
    "replaces it whole and keeps its permissions (and its owner and group where this user may "
    "set them); a file with other hard links is refused, as they would keep the old content. "
    "Never the input itself, a symbolic link, a device, FIFO or directory. A folder that could "
    "not take the file is refused before any work.";

// Copied into the statuses of each command, so that code 2 reads the same in all of them. The
// manual's general EXIT STATUS list has its own shorter wording.
const StatusHelp kUsageStatus{2, "a usage error (the reason on standard error)"};

// Rows are filled by position: name, synopsis, summary, paragraphs, options, statuses, examples.
// The first three are all strings, so swapping them still compiles. The order of the calls is the
// order of the command list and of the manual's sections.
std::vector<CommandHelp> build_commands() {
  std::vector<CommandHelp> c;
  // The summary is written in lower case without a full stop because the command list shows it as
  // it is, while sentence() turns it into "Transcribe WAV files with the running app's loaded
  // model." elsewhere. The same holds for the rows below.
  c.push_back(CommandHelp{
      "transcribe",
      "transcribe [--json] FILE.wav [FILE.wav ...]",
      "transcribe WAV files with the running app's loaded model",
      {"Prints one line per file, in order: its transcript, or an empty line for a file without "
       "speech "
       "or one that failed (the reason on standard error, naming the file); a line break inside "
       "a transcript is shown as a space. A file may take as long as the app needs; the wait "
       "ends when the app no longer answers at all (stopped or hung). Other audio files become "
       "WAV files with 'murmurline transcode'.",
       app_needed("Needs")},
      {{"--json",
        "one JSON object per line: {\"text\": ...} for a transcript, {\"text\": \"\", "
        "\"no_speech\": true} for a file without speech, {\"file\": ..., \"error\": ...} for "
        "a file that failed"}},
      {{0, "every file was transcribed or found without speech"},
       {1,
        "a file failed, or the app is not running, its server is off or it refused the "
        "token (no later file is tried then, and each keeps its line)"},
       kUsageStatus},
      {"murmurline transcribe --json meeting.wav notes.wav"}});
  // An empty options list still yields an Options section, as the renderers add -h, --help
  // themselves.
  c.push_back(CommandHelp{"health",
                          "health",
                          "tell whether the running app's local server answers",
                          {"Prints the running app's version and address when its local server "
                           "answers.",
                           app_needed("Needs")},
                          {},
                          {{0, "the app's server answers"},
                           {1, "it does not (the reason on standard error)"},
                           kUsageStatus},
                          {"murmurline health && murmurline transcribe note.wav"}});
  // The flags here are only display text. parse() accepts what the caller's OptionSpec list says,
  // so a new or renamed option has to be changed in both places.
  c.push_back(CommandHelp{
      "record",
      "record [--output FILE [--force]] [--device NAME]",
      "record the microphone into a WAV file in the background",
      {"Records the microphone into a 16 kHz mono 16-bit WAV file in the background, in a "
       "recorder process that runs on after the command returns, and prints the file's path at "
       "once. One recording runs at a time: 'murmurline stop' ends it. Works without the "
       "desktop app.",
       kOutputFiles},
      {{"-o, --output FILE",
        "record into FILE (default: a new file in the recordings folder, see 'murmurline help "
        "files')"},
       {"-f, --force", "replace FILE if it is an existing regular file"},
       {"--device NAME", "record from the input device NAME (default: the system's default)"}},
      {{0, "the recording runs"},
       {1, "it could not start (one already runs, the file or the device refused)"},
       kUsageStatus},
      {"murmurline record --output note.wav"}});
  c.push_back(CommandHelp{"stop",
                          "stop",
                          "end the recording and finalize its file",
                          {"Ends the recording and waits until its file is final; prints its "
                           "path and length. A recording that had ended without a stop (a full "
                           "disk, a lost microphone) is reported instead, with its file, length "
                           "and reason."},
                          {},
                          {{0, "the recording was stopped and its file is final"},
                           {1,
                            "no recording ran, or it had ended without a stop (its end on "
                            "standard error)"},
                           kUsageStatus},
                          {"murmurline stop"}});
  c.push_back(CommandHelp{"status",
                          "status [--json]",
                          "tell whether a recording runs",
                          {"Tells whether a recording runs, since when and into which file, or "
                           "when, why and how long the last one ended without a stop."},
                          {{"--json", "the same as one JSON object"}},
                          {{0, "answered, whether or not a recording runs"},
                           {1,
                            "the run directory cannot be trusted (the reason on standard "
                            "error)"},
                           kUsageStatus},
                          {"murmurline status --json"}});
  // The text added to kOutputFiles starts with a space because both are joined into one paragraph,
  // while record shows kOutputFiles as a paragraph of its own. Status 3 belongs to this command
  // alone and is repeated, marked "(transcode)", in the manual's general list.
  c.push_back(CommandHelp{
      "transcode",
      "transcode [--float] [--force] IN OUT",
      "convert an audio file to a 16 kHz mono WAV file",
      {"Converts an audio file (WAV, FLAC, Ogg Vorbis or Opus, MP3, …) to a 16 kHz mono WAV "
       "file (16-bit, or 32-bit float with --float), ready for transcribe. A damaged Ogg file "
       "or a cut-short Ogg or WAV file is converted as far as it can be read, with what is "
       "missing on standard error and exit status 3. Works without the desktop app.",
       kOutputFiles + " OUT is written as an unnamed file in its folder and gets its name only "
                      "when complete: an interrupted run leaves nothing (where the file system "
                      "has no unnamed files, as FAT and exFAT, a hidden .murmurline-*.tmp "
                      "there, removed on failure and on SIGINT, SIGTERM, SIGHUP and SIGPIPE; "
                      "on FAT and exFAT a new name is held by an empty file until then, which "
                      "only a SIGKILL can leave)."},
      {{"--float", "write 32-bit float samples instead of 16-bit"},
       {"-f, --force", "replace OUT if it is an existing regular file"}},
      {{0, "OUT was written"},
       {1, "IN could not be read or OUT could not be written (nothing was written)"},
       kUsageStatus,
       {3, "OUT was written from a damaged input, as far as it could be read"}},
      {"murmurline transcode interview.mp3 interview.wav"}});
  c.push_back(CommandHelp{
      "mcp",
      "mcp",
      "a Model Context Protocol server for AI agents",
      {"Serves the Model Context Protocol on standard input and output (one JSON-RPC message a "
       "line) with the tools record, stop, status, transcode and transcribe, until its input "
       "ends. Standard output carries the protocol only; log lines go to standard error. An "
       "agent's configuration starts it as the command murmurline with the argument mcp.",
       app_needed("Its transcribe tool needs")},
      {},
      {{0, "the input ended"}, kUsageStatus},
      {"murmurline mcp < requests.jsonl"}});
  // The topic names in the synopsis are written by hand: a new topic has to be added here, to
  // kTopics and to topic_text().
  c.push_back(CommandHelp{"help",
                          "help [COMMAND | environment | files]",
                          "show the help of a command, the environment or the files",
                          {"Shows the help of COMMAND as 'murmurline COMMAND --help' does; "
                           "environment and files show the variables the program reads and the "
                           "files it uses; with nothing, the list of commands."},
                          {},
                          {{0, "the help was shown"}, kUsageStatus},
                          {"murmurline help transcribe"}});
  return c;
}

// One row of the environment or files list: the terminal shows it through item(), the manual as a
// tagged paragraph.
struct Entry {
  std::string name, text;
};

// Gives rules and defaults rather than this user's values, so that the same rows suit both the
// terminal and the manual; files() needs a switch for that.
std::vector<Entry> environment() {
  return {
      {"MURMURLINE_HOME",
       "run directory MURMURLINE_HOME/run (else XDG_DATA_HOME, HOME or TMPDIR decide it)"},
      {"XDG_CONFIG_HOME", "folder of the settings (default ~/.config)"},
      {"XDG_DATA_HOME", "folder of the logs and the run directory (default ~/.local/share)"},
      {"HUGGINGFACE_HUB_CACHE, TRANSFORMERS_CACHE, HF_HOME",
       "where the Whisper engine looks for an installed Whisper model: the first of these that "
       "is set (HF_HOME with \"hub\" added), else the models folder. They change nothing "
       "else: Whisper downloads always go to the models folder, and the other models are "
       "always read from it"},
      {"ORT_DYLIB_PATH", "the ONNX Runtime library to load"},
      {"DO_NOT_TRACK, MURMURLINE_NO_TELEMETRY", "set to 1 to send no anonymous usage statistics"},
  };
}

// A missing path becomes a readable note, so the files topic can still be shown when no home
// folder is known.
std::string shown(const std::optional<std::filesystem::path>& p) {
  return p ? p->string() : std::string("(no home folder found)");
}

// The files, with this user's paths (`resolved`) or the rule that gives them (the manual
// page, read by every user).
std::vector<Entry> files(bool resolved) {
  // Holds either the folder or the reason there is none; the reason is then shown in the path's
  // place.
  auto models = models::hf_hub_cache_dir();
  // Both arguments are evaluated before one is picked, so the path lookups below run for the
  // manual page too, although their results are then dropped.
  auto path = [&](std::string mine, std::string rule) { return resolved ? mine : rule; };
  return {
      {"settings",
       path(shown(settings::settings_path()), "$XDG_CONFIG_HOME/murmurline/settings.yaml")},
      {"logs",
       path(shown(core::paths::app_log_dir()), "$XDG_DATA_HOME/com.brightfold.murmurline/logs")},
      {"models", path(models ? models->string() : models.error(), "~/.cache/huggingface/hub")},
      {"run directory",
       path(ipc::ipc_runtime_dir().string(),
            "$MURMURLINE_HOME/run, else $XDG_DATA_HOME/murmurline-cli/run") +
           " (ipc-token, ipc-state.json: written by the app for transcribe, health and mcp; "
           "recording.json and recording.lock: the running recording)"},
      {"recordings", path(recordings_dir().string(), "beside the run directory, recordings") +
                         " (where record puts a file without --output)"},
  };
}

// `text` broken into lines of at most kWidth columns; the caller has written the first line's
// `indent` columns, the others start with `indent` spaces.
std::string wrap(std::string_view text, std::size_t indent) {
  // `out` collects finished lines and `line` the one being built. `used` is the column reached,
  // which for the first line includes the indent that the caller wrote and `line` does not hold.
  std::string out, line;
  std::size_t start = 0;
  auto flush = [&] {
    out += line + "\n";
    line.assign(indent, ' ');
  };
  line.clear();
  std::size_t used = indent;
  while (start < text.size()) {
    // Only spaces separate words, so a line break inside `text` would be counted as part of a word
    // and upset the width; callers pass text without any.
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    start = end + 1;
    // Two spaces in a row give an empty word, which is skipped, so runs of spaces shrink to one.
    if (word.empty()) continue;
    // `used` equals the indent only until a word is placed. A word too long for any line therefore
    // stays whole on a line of its own instead of causing a flush of an empty one.
    const bool first_on_line = used == indent;
    // The 1 is the space before the word. With `used` at 70, a word of 8 ends at 79 and stays; one
    // of 9 would end at 80 and starts the next line.
    if (!first_on_line && used + 1 + word.size() > kWidth) {
      flush();
      used = indent;
    }
    if (used != indent) {
      line += ' ';
      ++used;
    }
    line += word;
    used += word.size();
  }
  // The last line is ended here as well, so the result always closes with a line break, even for
  // empty text. Callers rely on it and add "\n" only where they want a blank line.
  out += line + "\n";
  return out;
}

// "  NAME   text …" with the text in a column, or under the name when the name is long.
std::string item(std::string_view name, std::string_view text, std::size_t column) {
  std::string head = "  " + std::string(name);
  // At least two spaces must part name and text. With column 22, "  -o, --output FILE" is 19 long,
  // and 19 + 2 fits, so three spaces follow; a head of 21 or more pushes the text to the next
  // line. The test also keeps the subtraction below from going under zero.
  if (head.size() + 2 > column) return head + "\n" + std::string(column, ' ') + wrap(text, column);
  return head + std::string(column - head.size(), ' ') + wrap(text, column);
}

// roff: a backslash and a minus as themselves, and no control character at a line's start.
std::string roff(std::string_view text) {
  // Escapes one character at a time in a single pass, so added backslashes are not escaped again.
  // "--json" becomes "\-\-json". Text must be passed through once only, and without roff markup in
  // it, as that would come out as literal text.
  std::string out;
  for (char ch : text) {
    if (ch == '\\')
      out += "\\e";
    else if (ch == '-')
      out += "\\-";
    else
      out += ch;
  }
  // Done after the loop so that its own backslash stays single. "\&" prints nothing but keeps a
  // leading dot or quote from being read as a request. Only the start of `text` is checked, so it
  // has to be a single line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Kept out of the table's option lists; command_text() and man_page() append it after a command's
// own options.
const OptionHelp kHelpOption{"-h, --help", "show this help and exit"};

}  // namespace

// The table is built once, on the first call, and then stays unchanged, so references to it and
// the pointers from find() remain valid while the program runs. It copies this file's global
// strings, so it must not be called from the initializer of a global in another file, which may
// run before they exist.
const std::vector<CommandHelp>& commands() {
  static const std::vector<CommandHelp> table = build_commands();
  return table;
}

// Matches the exact name, case included. The pointer leads into the shared table and is not the
// caller's to free; an unknown name gives nullptr.
const CommandHelp* find(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

namespace {
// The summary as a sentence of its own.
std::string sentence(std::string text) {
  // toupper() is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first. `text` is a copy, so the table keeps its lower case.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ".";
}

}  // namespace

// The usage line is not wrapped, so a synopsis has to be short enough by itself. The "\n" before
// each paragraph makes a blank line, since wrap() has already ended the one above.
std::string command_text(const CommandHelp& c) {
  std::string out = "Usage: murmurline " + c.synopsis + "\n" + wrap(sentence(c.summary), 0);
  for (const auto& p : c.paragraphs) out += "\n" + wrap(p, 0);
  out += "\nOptions:\n";
  for (const auto& o : c.options) out += item(o.flags, o.text, 22);
  out += item(kHelpOption.flags, kHelpOption.text, 22);
  out += "\nExit status:\n";
  // Column 5 suits one-digit codes: "  0" is 3 long and leaves exactly two spaces. A two-digit
  // code would move its text to the next line.
  for (const auto& s : c.statuses) out += item(std::to_string(s.code), s.text, 5);
  out += "\nExample:\n";
  for (const auto& e : c.examples) out += "  " + e + "\n";
  return out;
}

// Whatever is not "environment" gives the files, so the caller has to check the name against
// kTopics first.
std::string topic_text(std::string_view topic) {
  std::string out;
  if (topic == "environment") {
    out = "Environment:\n";
    for (const auto& e : environment()) out += item(e.name, e.text, 26);
  } else {
    out = "Files:\n";
    // `true` asks for the paths of the user running the command. Column 17 is just wide enough for
    // the longest name, "run directory": 2 + 13 + 2.
    for (const auto& f : files(true)) out += item(f.name, f.text, 17);
  }
  return out;
}

std::string overview_text() {
  std::string out =
      "Usage: murmurline [COMMAND [ARGUMENT ...]]\n"
      "\n" +
      wrap(
          "With no command, starts the Murmurline desktop app (a murmurline:// link given as "
          "the argument goes to the app that is already running).",
          0) +
      "\nCommands:\n";
  // Column 14 is set by the longest command name, "transcribe": 2 + 10 + 2. A longer name would
  // put its summary on a line below and break the look of the list.
  for (const auto& c : commands()) out += item(c.name, c.summary, 14);
  out += "\nOptions:\n";
  out += item(kHelpOption.flags, "show this help", 17);
  out += item("-V, --version", "show the version", 17);
  out += "\n" + wrap(
                    "'murmurline COMMAND --help' (or 'murmurline help COMMAND') shows a "
                    "command's usage, options, exit statuses and an example; 'murmurline help "
                    "environment' and 'murmurline help files' show the variables and files; "
                    "'man murmurline' shows it all.",
                    0);
  return out;
}

// A roff request counts only at the start of a line, so each piece appended here ends with a line
// break. Literals with markup are written already escaped, while text from the tables goes through
// roff().
std::string man_page() {
  std::string out;
  // The empty argument is the date, which is left out; the version names the state the page
  // describes.
  out += fmt::format(".TH MURMURLINE 1 \"\" \"murmurline {}\" \"User Commands\"\n",
                     app_config::kVersion);
  // No hyphenation and a ragged right edge: the rendered page keeps the help's words whole.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\nmurmurline \\- speech\\-to\\-text dictation, and its command line\n";
  // Between .nf and .fi lines are not filled, which keeps each command's synopsis on its own line;
  // without it they would run together into one paragraph.
  out += ".SH SYNOPSIS\n.nf\n\\fBmurmurline\\fR [\\fIlink\\fR]\n";
  for (const auto& c : commands()) out += "\\fBmurmurline\\fR " + roff(c.synopsis) + "\n";
  out += "\\fBmurmurline\\fR \\-\\-help | \\-\\-version\n.fi\n";
  out += ".SH DESCRIPTION\n" +
         roff(
             "With no command, starts the Murmurline desktop app (a murmurline:// link given "
             "as the argument goes to the app that is already running). The commands below "
             "answer without the desktop: transcribe, health and mcp's transcribe tool ask the "
             "running app, the others need no app.") +
         "\n";
  out += ".SH OPTIONS\n";
  // .TP takes the next line as the tag and what follows as its indented text, so tag and text must
  // stay on separate lines, here and in the loops below.
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nshow the list of commands\n";
  out += ".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nshow the version\n";
  out += ".SH COMMANDS\n";
  for (const auto& c : commands()) {
    // The quotes make the synopsis, spaces included, one argument of .SS, so a synopsis must not
    // contain a double quote.
    out += ".SS \"" + roff(c.synopsis) + "\"\n" + roff(sentence(c.summary)) + "\n";
    for (const auto& p : c.paragraphs) out += ".PP\n" + roff(p) + "\n";
    out += ".PP\nOptions:\n";
    // A copy, because the shared table is const and must not gain the help option; it goes last,
    // as in command_text().
    std::vector<OptionHelp> options = c.options;
    options.push_back(kHelpOption);
    for (const auto& o : options) out += ".TP\n.B " + roff(o.flags) + "\n" + roff(o.text) + "\n";
    out += ".PP\nExit status:\n";
    for (const auto& s : c.statuses) out += fmt::format(".TP\n.B {}\n{}\n", s.code, roff(s.text));
    // Examples are indented and keep their line breaks. The two settings are undone after the
    // loop, or the next command would inherit them.
    out += ".PP\nExample:\n.RS\n.nf\n";
    for (const auto& e : c.examples) out += roff(e) + "\n";
    out += ".fi\n.RE\n";
  }
  out += ".SH EXIT STATUS\n";
  // Written by hand beside the commands' own statuses: a new code in the table has to be added
  // here too.
  for (const auto& s :
       std::vector<StatusHelp>{{0, "success"},
                               {1, "failure: the app, its server or a file said no"},
                               {2, "a usage error"},
                               {3, "(transcode) the output was written from a damaged input"}})
    out += fmt::format(".TP\n.B {}\n{}\n", s.code, roff(s.text));
  out += ".SH ENVIRONMENT\n";
  for (const auto& e : environment()) out += ".TP\n.B " + roff(e.name) + "\n" + roff(e.text) + "\n";
  out += ".SH FILES\n";
  // `false` gives the rules instead of paths, so the page does not carry the folders of whoever
  // generated it.
  for (const auto& f : files(false)) out += ".TP\n.B " + roff(f.name) + "\n" + roff(f.text) + "\n";
  return out;
}

// Goes through the words once. A fault is noted but does not stop the reading, because a --help
// further on still has to win; only at the end does it become the result. Operands may stand
// between options: "IN --float OUT" gives the operands IN and OUT.
std::expected<ParsedArgs, std::string> parse(const std::vector<std::string>& args,
                                             const std::vector<OptionSpec>& specs) {
  ParsedArgs parsed;
  std::optional<std::string> error;
  auto fail = [&](std::string text) {
    // Keeps the first fault, since later ones may only follow from it: the value after an unknown
    // option, for example, is read as an operand.
    if (!error) error = std::move(text);
  };
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Tested before "--", so a second "--" is an operand like any other word after the first. A
    // lone "-" and an empty word are operands as well.
    if (options_done || a == "-" || !a.starts_with("-")) {
      parsed.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      // Help wins over every other fault of the line.
      parsed.help = true;
      // The result may be half filled and earlier faults are dropped, so the caller has to look at
      // `help` before using anything else.
      return parsed;
    }
    // Only long options may carry "=VALUE". For "-o=x" the whole word stays the name and is
    // reported as unknown. Without an "=" the position is npos, and substr() below returns the
    // full word.
    const auto eq = a.starts_with("--") ? a.find('=') : std::string::npos;
    const std::string name = a.substr(0, eq);
    // Names must match in full: no shortened long names, and no joined short ones such as "-fo".
    auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) {
      return s.long_name == name || (!s.short_name.empty() && s.short_name == name);
    });
    if (spec == specs.end()) {
      fail(fmt::format("unknown option '{}'", a));
      continue;
    }
    // Results are filed under the long name whichever form was typed, so "-f" is found by
    // has("--force").
    const std::string key(spec->long_name);
    if (!spec->takes_value) {
      if (eq != std::string::npos) fail(fmt::format("option '{}' takes no value", spec->long_name));
      parsed.flags.insert(key);
    } else if (eq != std::string::npos) {
      // Splits at the first "=" only: "--output=a=b" gives "a=b". "--output=" gives an empty value
      // and no error, so a caller that needs one has to check.
      parsed.values[key] = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like, even "--help" or "--", and ++i keeps it
      // from being read again. A repeated option keeps its last value.
      parsed.values[key] = args[++i];
    } else {
      fail(fmt::format("option '{}' needs a value", a));
    }
  }
  if (error) return std::unexpected(*error);
  return parsed;
}

}  // namespace murmurline::cli::help
