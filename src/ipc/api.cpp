/*
 * Decides the replies of the HTTP API without touching a socket. answer_head settles what the
 * request head alone can decide and returns nullopt for an acceptable transcription POST; the body
 * then goes to check_transcribe_request, which parses the JSON, compares the token and validates
 * the path, stopping at the first failure. A body that could not be read is answered by
 * body_read_failure instead. No mutable state is shared between calls, and only validate_wav_path
 * looks at the file system.
 */
#include "ipc/api.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::ipc::server {
namespace http = boost::beast::http;

namespace {

using murmur::base::ascii_iequals;

// The character set of an HTTP token. The string_view leaves out the literal's terminating NUL, so
// a NUL byte is not accepted.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Goes through the JSON library so that quotes, backslashes and control characters are escaped:
// key error with value a"b gives {"error":"a\"b"}.
std::string json_member(std::string_view key, std::string_view value) {
  nlohmann::json j = nlohmann::json::object();
  j[std::string(key)] = std::string(value);
  // Replace rather than throw: transcripts and paths are shown, never rejected.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply json_reply(unsigned status, std::string body) {
  return Reply{.status = status, .content_type = std::string(kJson), .body = std::move(body)};
}

Reply text_reply(unsigned status, std::string body) {
  return Reply{.status = status, .content_type = std::string(kTextPlain), .body = std::move(body)};
}

// Rust-style trim: Unicode White_Space at both ends.
std::size_t whitespace_len_at(std::string_view s, std::size_t i) {
  // Returns the byte length of the white-space character starting at i, or 0 if there is none. The
  // caller keeps i below s.size(), since s[i] is read unchecked.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto rest = s.substr(i);
  static constexpr std::string_view kMulti[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                                "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto m : kMulti)
    if (rest.starts_with(m)) return m.size();
  // U+2000 to U+200A
  if (rest.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a)
    return 3;
  return 0;
}

// Steps by whole characters, so a multi-byte space is never split. Empty text counts as blank.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = whitespace_len_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string lossy_utf8(std::string_view s) { return murmur::base::lossy_utf8(s); }

std::string json_error_body(std::string_view message) { return json_member("error", message); }

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = *value;
  // Control characters other than tab, and bytes from 0x7f up, refuse the whole value before
  // parsing starts.
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  }
  std::size_t i = 0;
  auto ows = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < v.size() && is_tchar(v[i])) ++i;
    return v.substr(start, i - start);
  };
  ows();
  std::string_view type = token();
  // No white space is allowed around the slash: "application /json" stops here because token()
  // ends at the space.
  if (type.empty() || i >= v.size() || v[i] != '/') return false;
  ++i;
  std::string_view subtype = token();
  if (subtype.empty()) return false;
  ows();
  // Parameters: *( ";" OWS [ name "=" ( token / quoted-string ) ] OWS )
  while (i < v.size()) {
    if (v[i] != ';') return false;
    ++i;
    ows();
    // Empty parameters are legal, so "application/json;" and "application/json;;" both pass.
    if (i >= v.size() || v[i] == ';') continue;
    if (token().empty() || i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        if (v[i] == '\\') {
          // Skips the backslash and the character it escapes, so \" does not close the string. If
          // the backslash is the last byte, i ends one past the size; the loop then stops with
          // closed still false and the value is refused before i is used again.
          i += 2;
          continue;
        }
        if (v[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        ++i;
      }
      if (!closed) return false;
    } else if (token().empty()) {
      return false;
    }
    ows();
  }
  // Names are compared only after the parameters have parsed, so "application/json; charset" is
  // refused for its missing "=".
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(subtype, "json")) return true;
  // More than 5 characters means something must precede the suffix: "vnd.api+json" passes, a bare
  // "+json" does not.
  return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

bool bearer_token_matches(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization || authorization->empty()) return false;
  std::string_view h = *authorization;
  for (char ch : h) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  }
  static constexpr std::string_view kPrefix = "Bearer ";
  // The scheme is matched with its exact letter case and a single space. The size test leaves
  // presented with exactly token.size() bytes, which keeps the index in the loop below in range.
  if (!h.starts_with(kPrefix) || h.size() != kPrefix.size() + token.size()) return false;
  std::string_view presented = h.substr(kPrefix.size());
  // Every byte is compared whatever the earlier ones gave; the verdict is read once.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    acc = acc | static_cast<unsigned char>(presented[i] ^ token[i]);
  return acc == 0;
}

JsonRead read_transcribe_request(std::string_view body) {
  namespace jr = core::json_read;
  // Only the object form: a positional array is "not an object" here.
  static const jr::RecordShape kShape{
      "struct TranscribeRequest", {"wav_path"}, jr::UnknownFields::Skip, /*allow_array=*/false};
  JsonRead out;
  // Fills in the error and leaves wav_path empty, which is how the caller recognises a failure.
  // Kinds other than Data count as syntax errors and end as 400, Data as 422.
  auto fail = [&](const jr::Error& e) {
    out.syntax_error = e.kind != jr::ErrorKind::Data;
    out.message = e.text();
    return out;
  };
  auto value = jr::parse(body);
  if (!value) return fail(value.error());
  std::string wav_path;
  auto seen = jr::read_record(
      kShape, *value, [&](std::size_t, const jr::Value& v) { return jr::read(v, wav_path); });
  if (!seen) return fail(seen.error());
  if (auto req = jr::require(kShape, *value, *seen, {0}); !req) return fail(req.error());
  // Set only once require has passed, so a filled wav_path means that no step reported an error.
  out.wav_path = std::move(wav_path);
  return out;
}

WavPathCheck validate_wav_path(const std::string& text) {
  WavPathCheck out;
  // Blankness is only tested; the text is not trimmed, so " a.wav" is looked up with its leading
  // space.
  if (is_blank(text)) {
    out.error = "wav_path must not be empty";
    return out;
  }
  std::string shown = lossy_utf8(text);
  // c_str() would end at the NUL and realpath would resolve a shorter path than the one sent:
  // "a.wav", NUL, "x" would be looked up as "a.wav".
  if (text.find('\0') != std::string::npos) {
    out.error =
        fmt::format("wav_path not found or unreadable: {} ({})", shown, os_error_text(EINVAL));
    return out;
  }
  // With a null buffer realpath allocates the result, hence the free deleter. Links are resolved
  // here, so the checks below judge the target: a link x.wav to notes.txt is refused for its
  // extension.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
  if (!real) {
    out.error =
        fmt::format("wav_path not found or unreadable: {} ({})", shown, os_error_text(errno));
    return out;
  }
  std::filesystem::path canonical(real.get());
  std::string canonical_shown = lossy_utf8(canonical.native());
  struct stat st {};
  // Refuses a directory named "x.wav", and also a file that vanished after realpath.
  if (::stat(real.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = fmt::format("wav_path is not a file: {}", canonical_shown);
    return out;
  }
  // The extension of the last component: after its last dot, none for ".wav" or "x".
  std::string_view name(canonical.native());
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string_view ext;
  if (name != ".." && !name.empty()) {
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) ext = name.substr(dot + 1);
  }
  // Letter case is ignored and only the last extension counts: "take.WAV" and "a.b.wav" pass,
  // "a.wav.txt" does not.
  if (!ascii_iequals(ext, "wav")) {
    out.error = fmt::format("wav_path must be a .wav file: {}", canonical_shown);
    return out;
  }
  out.path = std::move(canonical);
  return out;
}

std::optional<Reply> answer_head(const Head& head, std::string_view version) {
  // Drops the query: "/v1/health?x=1" matches as "/v1/health". Without a "?", find gives npos and
  // substr keeps the whole target.
  std::string_view path = head.target.substr(0, head.target.find('?'));
  std::optional<Reply> reply;
  if (path == kHealthPath) {
    if (head.method == http::verb::get || head.method == http::verb::head) {
      reply = json_reply(200, json_member("version", version));
      reply->head_only = head.method == http::verb::head;
    } else {
      reply = Reply{.status = 405, .allow = "GET,HEAD"};
    }
  } else if (path == kTranscribePath) {
    // The order fixes which status wins: a GET without a content type gets 405, not 415. A body of
    // exactly kMaxBodyBytes passes, as does one with no declared length, whose size cannot be
    // judged from the head.
    if (head.method != http::verb::post) {
      reply = Reply{.status = 405, .allow = "POST"};
    } else if (!is_json_content_type(head.content_type)) {
      reply = text_reply(415, "Expected request with `Content-Type: application/json`");
    } else if (head.content_length && *head.content_length > kMaxBodyBytes) {
      // Refused from the declared length: nothing of it is buffered.
      reply = body_read_failure(true, {});
    } else {
      // Leaves before the close rule below, because this body is going to be read.
      return std::nullopt;
    }
  } else {
    reply = Reply{.status = 404};
  }
  // A body nobody reads would be taken for the next request.
  if (head.has_body) reply->close = true;
  return reply;
}

Reply body_read_failure(bool length_exceeded, std::string_view error_text) {
  Reply r = length_exceeded
                ? text_reply(413, "Failed to buffer the request body: length limit exceeded")
                : text_reply(400, fmt::format("Failed to buffer the request body: {}", error_text));
  // Part of the body may still be unread on the connection, so it cannot carry another request,
  // whichever of the two failures occurred.
  r.close = true;
  return r;
}

TranscribeCheck check_transcribe_request(std::string_view body,
                                         std::optional<std::string_view> authorization,
                                         std::string_view token) {
  TranscribeCheck out;
  JsonRead req = read_transcribe_request(body);
  // The body is judged before the token, so malformed JSON gets 400 or 422 even when the
  // Authorization header is missing.
  if (!req.wav_path) {
    out.reply = req.syntax_error
                    ? text_reply(400, "Failed to parse the request body as JSON: " + req.message)
                    : text_reply(422, "Failed to deserialize the JSON body into the target type: " +
                                          req.message);
    return out;
  }
  // Comes before the path check, so a caller without the token gets 401 whether or not the file
  // exists.
  if (!bearer_token_matches(authorization, token)) {
    out.reply = json_reply(401, json_error_body("missing or invalid bearer token"));
    return out;
  }
  WavPathCheck wav = validate_wav_path(*req.wav_path);
  if (!wav.path) {
    out.reply = json_reply(400, json_error_body(wav.error));
    return out;
  }
  out.wav_path = std::move(*wav.path);
  return out;
}

Reply transcript_reply(const std::string& text) {
  return json_reply(200, json_member("text", text));
}

Reply transcription_error_reply(const std::string& message) {
  return json_reply(500, json_error_body(message));
}

}  // namespace murmurline::ipc::server
