#pragma once
// How `murmurline mcp` reads its input: the protocol's stdio transport (one JSON-RPC 2.0
// message per line, UTF-8), each line classified before anything acts on it.
//
// Rules:
//   - a line longer than kMaxMessageBytes is dropped whole and reported as such, so a runaway
//     client cannot make the server hold its input in memory;
//   - a line is read with the program's strict JSON reader (core/json_read.hpp), whose nesting
//     limit applies before anything recurses over the message: a line too deep is a parse
//     error like any other that is not JSON;
//   - the error of a message that cannot be answered normally carries the JSON-RPC code and
//     the id when one could be read (else null).
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline::cli::mcp {

inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

enum ErrorCode {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602
};

// Reads lines from a file descriptor, blocking; a trailing "\r" is removed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line break; nullopt at the end of input. `too_long` is set for
  // a line over kMaxMessageBytes, whose content is dropped.
  std::optional<std::string> next(bool& too_long);

 private:
  void fill();

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

struct Message {
  enum class Kind {
    Request,       // method, id, params (an empty object when absent)
    Notification,  // method, params: needs no answer
    Response,      // a reply from the client: ignored
    Blank,         // white space only: ignored
    Invalid,       // answer with error_code / error_message and id
  };
  Kind kind = Kind::Invalid;
  nlohmann::json id;  // null unless given
  std::string method;
  nlohmann::json params;
  int error_code = 0;
  std::string error_message;
};

Message read_message(std::string_view line);

}  // namespace murmurline::cli::mcp
