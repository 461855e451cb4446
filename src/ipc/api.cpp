#include "ipc/api.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace murmurline::ipc::server {
namespace http = boost::beast::http;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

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

// ---- strict TranscribeRequest reader --------------------------------------------------

// Input iterator over the body that remembers how far the JSON lexer has read, so that
// shape errors can name a line and column like syntax errors do.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

class TranscribeRequestSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TranscribeRequestSax(std::string_view body, const std::size_t* consumed)
      : body_(body), consumed_(consumed) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(fmt::format("boolean `{}`", v)); }
  bool number_integer(number_integer_t v) override {
    return scalar(fmt::format("integer `{}`", v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(fmt::format("integer `{}`", v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(fmt::format("floating point `{}`", v));
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && in_wav_path_) {
      in_wav_path_ = false;
      wav_path_ = std::move(v);
      return true;
    }
    return scalar(fmt::format("string {}", json_quote(v)));
  }
  bool binary(binary_t&) override { return scalar("bytes"); }

  bool start_object(std::size_t) override {
    if (depth_ == 1 && in_wav_path_) shape_error("invalid type: map, expected a string");
    in_wav_path_ = false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (k == "wav_path") {
      if (seen_wav_path_) shape_error("duplicate field `wav_path`");
      seen_wav_path_ = true;
      in_wav_path_ = true;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 0 && !seen_wav_path_) shape_error("missing field `wav_path`");
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) shape_error("invalid type: sequence, expected struct TranscribeRequest");
    if (depth_ == 1 && in_wav_path_) shape_error("invalid type: sequence, expected a string");
    in_wav_path_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_ = true;
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." — the
    // bracketed library id is noise for the caller.
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
      what.erase(0, close + 2);
    syntax_message_ = std::move(what);
    return false;
  }

  JsonRead result() {
    JsonRead r;
    if (syntax_) {
      r.syntax_error = true;
      r.message = syntax_message_;
    } else if (!shape_message_.empty()) {
      r.message = shape_message_;
    } else {
      r.wav_path = std::move(wav_path_);
    }
    return r;
  }

 private:
  static std::string json_quote(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  bool scalar(const std::string& what) {
    if (depth_ == 0) {
      shape_error(fmt::format("invalid type: {}, expected struct TranscribeRequest", what));
    } else if (depth_ == 1 && in_wav_path_) {
      in_wav_path_ = false;
      shape_error(fmt::format("invalid type: {}, expected a string", what));
    }
    return true;
  }

  // Only the first shape fault is kept; reading goes on so a later syntax fault wins.
  void shape_error(const std::string& what) {
    if (!shape_message_.empty()) return;
    std::size_t offset = std::min(*consumed_, body_.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (body_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    shape_message_ = fmt::format("{} at line {} column {}", what, line, column);
  }

  std::string_view body_;
  const std::size_t* consumed_;
  int depth_ = 0;
  bool seen_wav_path_ = false;
  bool in_wav_path_ = false;
  std::string wav_path_;
  bool syntax_ = false;
  std::string syntax_message_;
  std::string shape_message_;
};

// Rust-style trim: Unicode White_Space at both ends.
std::size_t whitespace_len_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto rest = s.substr(i);
  static constexpr std::string_view kMulti[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto m : kMulti)
    if (rest.starts_with(m)) return m.size();
  // U+2000 to U+200A
  if (rest.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a)
    return 3;
  return 0;
}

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

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      unsigned char d = static_cast<unsigned char>(s[j]);
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xbf;
      if (d < l || d > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      // One replacement for the maximal invalid prefix, as the usual lossy decoders do.
      out.append("\xef\xbf\xbd");
      i = std::max(j, i + 1);
    }
  }
  return out;
}

std::string json_error_body(std::string_view message) { return json_member("error", message); }

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = *value;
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
    if (i >= v.size() || v[i] == ';') continue;
    if (token().empty() || i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        if (v[i] == '\\') {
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
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(subtype, "json")) return true;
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
  if (!h.starts_with(kPrefix) || h.size() != kPrefix.size() + token.size()) return false;
  std::string_view presented = h.substr(kPrefix.size());
  // Every byte is compared whatever the earlier ones gave; the verdict is read once.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    acc = acc | static_cast<unsigned char>(presented[i] ^ token[i]);
  return acc == 0;
}

JsonRead read_transcribe_request(std::string_view body) {
  std::size_t consumed = 0;
  TranscribeRequestSax sax(body, &consumed);
  const char* base = body.data();
  CountingIterator first(base, base, &consumed), last(base + body.size(), base, nullptr);
  try {
    nlohmann::json::sax_parse(first, last, &sax);
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; anything else is a reader fault.
    JsonRead r;
    r.syntax_error = true;
    r.message = e.what();
    return r;
  }
  return sax.result();
}

WavPathCheck validate_wav_path(const std::string& text) {
  WavPathCheck out;
  if (is_blank(text)) {
    out.error = "wav_path must not be empty";
    return out;
  }
  std::string shown = lossy_utf8(text);
  if (text.find('\0') != std::string::npos) {
    out.error = fmt::format("wav_path not found or unreadable: {} ({})", shown, os_error_text(EINVAL));
    return out;
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
  if (!real) {
    out.error = fmt::format("wav_path not found or unreadable: {} ({})", shown, os_error_text(errno));
    return out;
  }
  std::filesystem::path canonical(real.get());
  std::string canonical_shown = lossy_utf8(canonical.native());
  struct stat st {};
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
  if (!ascii_iequals(ext, "wav")) {
    out.error = fmt::format("wav_path must be a .wav file: {}", canonical_shown);
    return out;
  }
  out.path = std::move(canonical);
  return out;
}

std::optional<Reply> answer_head(const Head& head, std::string_view version) {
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
    if (head.method != http::verb::post) {
      reply = Reply{.status = 405, .allow = "POST"};
    } else if (!is_json_content_type(head.content_type)) {
      reply = text_reply(415, "Expected request with `Content-Type: application/json`");
    } else if (head.content_length && *head.content_length > kMaxBodyBytes) {
      // Refused from the declared length: nothing of it is buffered.
      reply = body_read_failure(true, {});
    } else {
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
  r.close = true;
  return r;
}

TranscribeCheck check_transcribe_request(std::string_view body,
                                         std::optional<std::string_view> authorization,
                                         std::string_view token) {
  TranscribeCheck out;
  JsonRead req = read_transcribe_request(body);
  if (!req.wav_path) {
    out.reply = req.syntax_error
                    ? text_reply(400, "Failed to parse the request body as JSON: " + req.message)
                    : text_reply(422, "Failed to deserialize the JSON body into the target type: " +
                                          req.message);
    return out;
  }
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

Reply transcript_reply(const std::string& text) { return json_reply(200, json_member("text", text)); }

Reply transcription_error_reply(const std::string& message) {
  return json_reply(500, json_error_body(message));
}

}  // namespace murmurline::ipc::server
