/*
 * Cuts a descriptor's bytes into lines and sorts each line into a kind of JSON-RPC message. The
 * loop in mcp.cpp calls next until nullopt and passes on lines that are not too long; bad input is
 * reported inside the returned message. Unread bytes stay in the reader between calls, so one
 * reader must serve the whole stream.
 */
#include "cli/mcp_message.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/json_read.hpp"

namespace murmurline::cli::mcp {
using json = nlohmann::json;

std::optional<std::string> LineReader::next(bool& too_long) {
  too_long = false;
  std::string line;
  for (;;) {
    if (pos_ == buf_.size()) {
      if (eof_) {
        // A last line without a line break is still delivered; the call after it gives nullopt.
        if (line.empty() && !too_long) return std::nullopt;
        return line;
      }
      fill();
      continue;
    }
    auto nl = buf_.find('\n', pos_);
    std::size_t end = nl == std::string::npos ? buf_.size() : nl;
    if (!too_long) {
      line.append(buf_, pos_, end - pos_);
      if (line.size() > kMaxMessageBytes) {
        // The text is dropped but reading goes on to the line break, so the rest is not taken for
        // a new message.
        too_long = true;
        line.clear();
      }
    }
    pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
    if (nl != std::string::npos) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

void LineReader::fill() {
  buf_.resize(65536);
  pos_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error ends the input just as end of file does.
      eof_ = true;
      buf_.clear();
    } else {
      buf_.resize(static_cast<std::size_t>(n));
    }
    return;
  }
}

Message read_message(std::string_view line) {
  Message m;
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    m.kind = Message::Kind::Blank;
    return m;
  }
  auto invalid = [&m](int code, std::string text) {
    m.kind = Message::Kind::Invalid;
    m.error_code = code;
    m.error_message = std::move(text);
    return m;
  };
  auto parsed = core::json_read::parse(line);
  if (!parsed) return invalid(kParseError, "Parse error: " + parsed.error().text());
  json msg = parsed->to_json();
  if (!msg.is_object() || msg.value("jsonrpc", json()) != "2.0" || !msg.contains("method") ||
      !msg["method"].is_string()) {
    if (msg.is_object() && !msg.contains("method") &&
        (msg.contains("result") || msg.contains("error"))) {
      // Must be told apart before the refusal below, or a client's reply would be answered with an
      // error.
      m.kind = Message::Kind::Response;
      return m;
    }
    if (msg.is_object() && msg.contains("id")) m.id = msg["id"];
    return invalid(kInvalidRequest, "Invalid Request");
  }
  m.method = msg["method"].get<std::string>();
  m.params = msg.contains("params") ? std::move(msg["params"]) : json::object();
  if (!msg.contains("id")) {
    m.kind = Message::Kind::Notification;
    return m;
  }
  // An id such as 1.5 or null is refused before it is copied, so the error does not echo it.
  const json& id = msg["id"];
  if (!(id.is_string() || id.is_number_integer()))
    return invalid(kInvalidRequest, "Invalid Request: the id must be a string or an integer");
  m.id = id;
  m.kind = Message::Kind::Request;
  return m;
}

}  // namespace murmurline::cli::mcp
